/*
 * Pins down the exact bytes the JSON writers produce and what the parser and the field reader
 * accept. Writer tests send the same data through the tree writer (toJSON) and the streaming
 * JSONWriter and expect equal output, so a change of format has to reach both. Parser tests set
 * parseFirst(), which stops after one value, against parseWhole(), which refuses anything but
 * whitespace after it. Reader tests take fields out of parsed trees with ObjectReader, and the
 * round-trip tests join parsing and writing. No state passes from one test to another.
 */
#include "base/json.h"
#include "base/json_writer.h"

#include <gtest/gtest.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include <cmath>
#include <limits>

namespace {

using base::json::array;
using base::json::object;
using base::json::value;

// Each string takes four routes, quoteJSON, toJSON, a streamed value and a streamed member name,
// and has to come out the same on each.
TEST(JsonWriter, StringEscaping) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"<script>&amp;", R"("\u003cscript\u003e\u0026amp;")"},
      {"line\nfeed\rret\ttab", R"("line\nfeed\rret\ttab")"},
      {"\b\f", R"("\b\f")"},
      {std::string("nul\x00x", 5), R"("nul\u0000x")"},
      {"\x01\x1f\x7f", "\"\\u0001\\u001f\x7f\""},
      {"sep\u2028par\u2029", R"("sep\u2028par\u2029")"},
      {"Jos\xc3\xa9 \xf0\x9f\x98\x80", "\"Jos\xc3\xa9 \xf0\x9f\x98\x80\""},
      {"bad\xff\xfe!", R"("bad\ufffd\ufffd!")"},
      {"cut\xc3", R"("cut\ufffd")"},
      {"overlong\xc0\xaf", R"("overlong\ufffd\ufffd")"},
      {"surrogate\xed\xa0\x80", R"("surrogate\ufffd\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::quoteJSON(c.in), c.want) << c.in;
    EXPECT_EQ(base::toJSON(value(c.in)), c.want) << c.in;
    std::string streamed;
    base::JSONWriter w(streamed);
    w.string(c.in);
    EXPECT_EQ(streamed, c.want) << c.in;
    // As a member name too: {"<in>":0}.
    std::string keyed;
    base::JSONWriter k(keyed);
    {
      // The closing brace is written when `o` is destroyed, so `keyed` is complete only after this
      // block.
      auto o = k.object();
      k.key(c.in).number(0);
    }
    EXPECT_EQ(keyed, "{" + c.want + ":0}") << c.in;
  }
}

TEST(JsonWriter, Numbers) {
  struct Case {
    value in;
    std::string want;
  };
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so it shows that integers are not
  // written by way of one. Doubles take the shortest text that reads back, without ".0". Exponents
  // begin at 1e21 and below 0.000001: 1e20 is written out in full, while 0.0000001 becomes 1e-7.
  // Negative zero keeps its sign.
  const Case cases[] = {
      {value(0), "0"},
      {value(-42), "-42"},
      {value(int64_t(9007199254740993)), "9007199254740993"},
      {value(uint64_t(18446744073709551615ull)), "18446744073709551615"},
      {value(0.1), "0.1"},
      {value(1.0), "1"},
      {value(-2.5), "-2.5"},
      {value(100000.0), "100000"},
      {value(1e20), "100000000000000000000"},
      {value(1e21), "1e+21"},
      {value(1.5e300), "1.5e+300"},
      {value(0.000001), "0.000001"},
      {value(0.0000001), "1e-7"},
      {value(1.234e-10), "1.234e-10"},
      {value(0.1 + 0.2), "0.30000000000000004"},
      {value(-0.0), "-0"},
      {value(true), "true"},
      {value(nullptr), "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::toJSON(c.in), c.want);
    std::string streamed;
    base::JSONWriter w(streamed);
    // The stored kind picks the overload, so the streaming writer gets the same type the tree
    // writer saw. The table's only other kind is null, which falls to the default.
    switch (c.in.kind()) {
      case base::json::kind::int64: w.number(c.in.get_int64()); break;
      case base::json::kind::uint64: w.number(c.in.get_uint64()); break;
      case base::json::kind::double_: w.number(c.in.get_double()); break;
      case base::json::kind::bool_: w.boolean(c.in.get_bool()); break;
      default: w.null();
    }
    EXPECT_EQ(streamed, c.want);
  }
  // JSON has no notation for NaN or infinity, so both are written as null.
  for (double d : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    std::string streamed;
    base::JSONWriter(streamed).number(d);
    EXPECT_EQ(streamed, "null");
  }
  std::string ints;
  base::JSONWriter w(ints);
  {
    auto a = w.array();
    // The calls chain because number() returns the writer; the open array scope places the commas.
    // The limits check that the smallest negative values keep their sign and digits.
    w.number(std::numeric_limits<int>::min()).number(std::numeric_limits<int64_t>::min());
    w.number(std::numeric_limits<uint64_t>::max());
  }
  EXPECT_EQ(ints, "[-2147483648,-9223372036854775808,18446744073709551615]");
}

// The writer's scopes against the tree writer: the same shapes give the same bytes.
TEST(JsonWriter, ScopesPlaceCommasAndKeysAsTheTreeWriter) {
  // `write` is a plain function pointer, so the lambdas in the table cannot capture anything.
  // `tree` is the same shape built as a value, and its toJSON text is the expected answer.
  struct Case {
    const char* name;
    void (*write)(base::JSONWriter&);
    value tree;
  };
  const Case cases[] = {
      {"empty object", [](base::JSONWriter& w) { auto o = w.object(); }, object{}},
      {"empty array", [](base::JSONWriter& w) { auto a = w.array(); }, array{}},
      {"scalars", [](base::JSONWriter& w) { w.string("x"); }, value("x")},
      {"one member",
       [](base::JSONWriter& w) {
         // The scope needs a name: a temporary would end with its own statement and close the
         // object before its members were written.
         auto o = w.object();
         w.key("a").number(1);
       },
       object{{"a", 1}}},
      {"members of every kind",
       [](base::JSONWriter& w) {
         auto o = w.object();
         w.key("s").string("<&>");
         w.key("b").boolean(false);
         w.key("n").null();
         w.key("d").number(2.5);
         // raw() places the given text as it stands, so it must already be in the writer's own
         // form (no spaces) to match the tree.
         w.key("raw").raw("[1,{\"k\":null}]");
         w.key("tree").value(object{{"x", array{1, "y"}}});
       },
       object{{"s", "<&>"}, {"b", false}, {"n", nullptr}, {"d", 2.5},
              {"raw", array{1, object{{"k", nullptr}}}}, {"tree", object{{"x", array{1, "y"}}}}}},
      {"nested empties",
       [](base::JSONWriter& w) {
         // Each inner block closes its container before the next element starts. The result is
         // [[],{},[[]],null], so a container that wrote nothing inside still counts as an element
         // for the next comma.
         auto a = w.array();
         { auto x = w.array(); }
         { auto x = w.object(); }
         {
           auto x = w.array();
           { auto y = w.array(); }
         }
         w.null();
       },
       array{array{}, object{}, array{value(array{})}, nullptr}},  // value(): not a copy of the empty array
      {"objects in arrays in objects",
       [](base::JSONWriter& w) {
         auto o = w.object();
         {
           // key() returns the writer, so the container opened on it becomes that member's value.
           // The block around `list` ends the array before "empty" is written to the outer object.
           auto list = w.key("list").array();
           for (int i = 0; i < 3; ++i) {
             auto item = w.object();
             w.key("i").number(i);
             if (i == 1) {
               // Locals are destroyed in reverse order, so `deep` closes before `inner`. For i = 1
               // the item reads {"i":1,"inner":{"deep":[]},"last":false}, with the comma before
               // "last" right after a nested scope.
               auto inner = w.key("inner").object();
               auto deep = w.key("deep").array();
             }
             w.key("last").boolean(i == 2);
           }
         }
         { auto e = w.key("empty").object(); }
         w.key("after").string("");
       },
       object{{"list", array{object{{"i", 0}, {"last", false}},
                             object{{"i", 1}, {"inner", object{{"deep", array{}}}}, {"last", false}},
                             object{{"i", 2}, {"last", true}}}},
              {"empty", object{}},
              {"after", ""}}},
  };
  for (const auto& c : cases) {
    // The writer appends to its target. Text already there must survive and must not be taken for
    // an earlier element that needs a comma.
    std::string out = "prefix ";
    base::JSONWriter w(out);
    c.write(w);
    EXPECT_EQ(out, "prefix " + base::toJSON(c.tree)) << c.name;
  }
}

TEST(JsonWriter, ObjectsKeepFieldOrderAndMapsAreSorted) {
  // Members set one by one keep the order in which they were added, so "zeta" stays ahead of
  // "alpha".
  object o;
  o["zeta"] = 1;
  o["alpha"] = "x";
  o["mid"] = array{1, "two", nullptr};
  std::map<std::string, int> m{{"b", 2}, {"a", 1}, {"B", 3}};
  // The map's entries come in the key order of std::map, by bytes: "B" (0x42) before "a" (0x61).
  o["map"] = base::mapValue(m, [](int v) { return value(v); });
  // The bytes 00 ff 10 are written as base64, "AP8Q"; the explicit length keeps the leading NUL.
  o["bytes"] = base::bytesValue(std::string("\x00\xff\x10", 3));
  o["empty"] = base::bytesValue("");
  EXPECT_EQ(base::toJSON(o),
            R"({"zeta":1,"alpha":"x","mid":[1,"two",null],"map":{"B":3,"a":1,"b":2},)"
            R"("bytes":"AP8Q","empty":""})");

  std::string appended = "x=";
  base::appendJSON(appended, value(object{{"k<", "v>"}}));
  EXPECT_EQ(appended, R"(x={"k\u003c":"v\u003e"})");
}

TEST(JsonWriter, SortedWritesEveryObjectInByteOrder) {
  auto v = base::parseFirst(R"({"b":{"y":1,"x":2},"a":[{"d":1,"c":2}],"\u00e9":0,"Z":0})");
  ASSERT_TRUE(v);
  EXPECT_EQ(base::toSortedJSON(*v), "{\"Z\":0,\"a\":[{\"c\":2,\"d\":1}],\"b\":{\"x\":2,\"y\":1},\"\xc3\xa9\":0}");
}

TEST(JsonParse, FirstValueOnlyAndCap) {
  std::string err;
  // SIZE_MAX sets no effective cap, so only the end of the first value stops the parser.
  auto v = base::parseFirst(R"({"a":1} trailing garbage {"a":2})", SIZE_MAX, &err);
  ASSERT_TRUE(v) << err;
  EXPECT_EQ(base::toJSON(*v), R"({"a":1})");

  // a value cut by the cap is invalid
  EXPECT_FALSE(base::parseFirst(R"({"a":"0123456789"})", 10, &err));
  // The first 10 bytes are {"a":"0123, an unclosed string, so the parse fails and has to say why.
  EXPECT_FALSE(err.empty());
  // a value that ends inside the cap is fine even when the body is longer
  EXPECT_TRUE(base::parseFirst(R"({"a":1}xxxxxxxxxxxxxxxxxxx)", 8));

  // Empty and blank input fail, and so do the common extensions: single quotes, trailing commas
  // and comments.
  for (const char* bad : {"", "   ", "{", "{\"a\":}", "nul", "{'a':1}", "{\"a\":1,}", "[1,]",
                          "{\"a\":1 /*c*/}"}) {
    EXPECT_FALSE(base::parseFirst(bad)) << bad;
  }
  auto ws = base::parseFirst(" \n\t{\"a\" : [ 1 , 2 ] }\n");
  ASSERT_TRUE(ws);
  EXPECT_EQ(base::toJSON(*ws), R"({"a":[1,2]})");
}

TEST(JsonParse, WholeRefusesTrailingBytes) {
  struct Case {
    const char* text;
    bool ok;
  };
  // Whitespace may stand on both sides, but a second value or any stray byte fails. A parsed null
  // still counts as a result, so has_value() tells it from a failure.
  const Case cases[] = {
      {R"({"a":1})", true},
      {" \n{\"a\":1}\r\n\t ", true},
      {"null", true},
      {R"({"a":1}GARBAGE{{{)", false},
      {R"({"a":1} {"a":2})", false},
      {R"({"a":1}x)", false},
      {"", false},
      {"{", false},
  };
  for (const auto& c : cases) {
    std::string err;
    EXPECT_EQ(base::parseWhole(c.text, &err).has_value(), c.ok) << c.text;
    if (!c.ok) {
      EXPECT_FALSE(err.empty()) << c.text;
    }
  }
}

// Nesting deeper than the bound is refused by both readers, whatever the container
// (deep values would make writing and destroying them recurse without limit).
TEST(JsonParse, DepthIsBounded) {
  // Builds `depth` containers around a 1: nested(2, false) is [[1]], nested(2, true) is
  // {"k":{"k":1}}. The innermost number does not count as a level, so exactly kMaxJSONDepth
  // containers pass and one more fails.
  auto nested = [](int depth, bool objects) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += objects ? "{\"k\":" : "[";
    s += "1";
    for (int i = 0; i < depth; ++i) s += objects ? "}" : "]";
    return s;
  };
  for (bool objects : {false, true}) {
    const std::string deepest = nested(base::kMaxJSONDepth, objects);
    EXPECT_TRUE(base::parseFirst(deepest)) << objects;
    EXPECT_TRUE(base::parseWhole(deepest)) << objects;
    for (int depth : {base::kMaxJSONDepth + 1, 9000}) {
      EXPECT_FALSE(base::parseFirst(nested(depth, objects))) << depth;
      EXPECT_FALSE(base::parseWhole(nested(depth, objects))) << depth;
    }
  }
  // an unauthenticated request body of the attack's shape
  EXPECT_FALSE(base::parseFirst("{\"data\":" + std::string(9000, '[') + std::string(9000, ']') + "}"));
}

// Keys repeated many times (past the size where objects index their keys): each keeps
// its last value and sits where it last occurred.
TEST(JsonParse, RepeatedKeysKeepLastValueAtLastPosition) {
  for (int n : {3, 40, 4090}) {
    std::string body = "{";
    // Keys go up, then "solo", then the same keys down with negated values. For n = 3 that is
    // k0:0, k1:1, k2:2, solo, k2:-2, k1:-1, k0:0, which must read as solo, k2, k1, k0: the early
    // occurrences vanish, so "solo" moves to the front.
    for (int i = 0; i < n; ++i) body += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    body += "\"solo\":true,";
    for (int i = n - 1; i >= 0; --i) body += "\"k" + std::to_string(i) + "\":" + std::to_string(-i) + ",";
    // The last comma is overwritten by the closing brace.
    body.back() = '}';
    auto v = base::parseFirst(body);
    ASSERT_TRUE(v) << n;
    const auto& o = v->get_object();
    // The size has to be right before the loop below, which steps the iterator n times without
    // checking for the end.
    ASSERT_EQ(o.size(), static_cast<size_t>(n) + 1) << n;
    auto it = o.begin();
    EXPECT_EQ(std::string(it->key()), "solo");
    ++it;
    for (int i = n - 1; i >= 0; --i, ++it) {
      ASSERT_EQ(std::string(it->key()), "k" + std::to_string(i)) << n;
      EXPECT_EQ(it->value().as_int64(), -i) << n;
    }
    base::ObjectReader r(*v);
    // The start value 7 shows that the read took place, since k0 itself holds 0. "K0" finds it
    // because the reader ignores case, also in a large object.
    int64_t k0 = 7;
    r.get("K0", k0);
    EXPECT_EQ(k0, 0);
  }
  // nested objects each order their own keys
  auto v = base::parseFirst(R"({"a":{"x":1,"y":2,"x":3},"b":1,"a":{"p":1,"q":2,"p":3}})");
  ASSERT_TRUE(v);
  // The later "a" replaces the earlier one whole; the two are not merged, so x and y are gone.
  // Inside it, "p" moves behind "q" by the same rule.
  EXPECT_EQ(base::toJSON(*v), R"({"b":1,"a":{"q":2,"p":3}})");
}

TEST(JsonParse, InvalidUTF8BecomesReplacementCharacter) {
  // The literal is split after \xff because "b" is a hex digit and would be read as part of the
  // escape.
  auto v = base::parseFirst("{\"k\":\"a\xff" "b\"}");
  ASSERT_TRUE(v);
  EXPECT_EQ(std::string(v->at("k").get_string()), "a\xef\xbf\xbd" "b");

  // lone UTF-16 surrogates (as browsers escape them) read as U+FFFD; pairs stay intact
  struct Case {
    const char* body;
    std::string want;
  };
  // A high surrogate alone, a low one alone, and a high one followed by an ordinary character each
  // give one U+FFFD, and the "A" after the last survives. In the pair case d83d de00 becomes one
  // character and only the extra d83d is replaced. An escaped backslash before "ud800" is plain
  // text, not a surrogate. A lone surrogate in a key does not lose the member.
  const Case cases[] = {
      {R"({"k":"\ud800"})", "\xef\xbf\xbd"},
      {R"({"k":"x\udc00y"})", "x\xef\xbf\xbdy"},
      {R"({"k":"\ud800\u0041"})", "\xef\xbf\xbd" "A"},
      {R"({"k":"\ud83d\ude00\ud83d"})", "\xf0\x9f\x98\x80\xef\xbf\xbd"},
      {R"({"k":"\\ud800"})", "\\ud800"},
      {R"({"\udfff":"key"})", "key"},
  };
  for (const auto& c : cases) {
    auto p = base::parseFirst(c.body);
    ASSERT_TRUE(p) << c.body;
    const auto& o = p->get_object();
    ASSERT_EQ(o.size(), 1u);
    EXPECT_EQ(std::string(o.begin()->value().get_string()), c.want) << c.body;
  }
}

TEST(JsonReader, LastDuplicateWinsAcrossCase) {
  struct Case {
    const char* body;
    std::string want;
  };
  // Names match without regard to case, and the last match in the document wins; an exact spelling
  // gets no preference, so Name, name, Name yields the third. An absent or null member leaves the
  // target alone. Escapes in a key are decoded before matching, but a zero-width space inside it
  // is not ignored.
  const Case cases[] = {
      {R"({"name":"a","name":"b"})", "b"},
      {R"({"Name":"a"})", "a"},
      {R"({"NAME":"a","name":"b"})", "b"},
      {R"({"name":"a","NAME":"b"})", "b"},
      {R"({"Name":"a","name":"b","Name":"c"})", "c"},
      {R"({"name":"a","Name":"b","name":"c","NaMe":"d"})", "d"},
      {R"({"other":"x"})", "keep"},
      {R"({"name":null})", "keep"},
      {R"({"n\u0061me":"escaped"})", "escaped"},
      {"{\"na\xe2\x80\x8bme\":\"x\"}", "keep"},
  };
  for (const auto& c : cases) {
    auto v = base::parseFirst(c.body);
    ASSERT_TRUE(v) << c.body;
    base::ObjectReader r(*v);
    std::string name = "keep";
    r.get("name", name);
    EXPECT_TRUE(r.ok()) << c.body;
    EXPECT_EQ(name, c.want) << c.body;
  }
}

TEST(JsonReader, UnicodeKeysMatchUnderSimpleFolding) {
  // The key holds U+00C3 and is asked for as U+00E3, its lower case, so folding reaches beyond
  // ASCII.
  auto v = base::parseFirst(R"({"N\u00c3O":"folded"})");
  ASSERT_TRUE(v);
  base::ObjectReader r(*v);
  std::string out;
  r.get("n\xc3\xa3o", out);
  EXPECT_EQ(out, "folded");
  // the Kelvin sign folds to k
  auto k = base::parseFirst("{\"\xe2\x84\xaa" "ey\":1}");
  ASSERT_TRUE(k);
  base::ObjectReader rk(*k);
  int64_t n = 0;
  rk.get("key", n);
  EXPECT_EQ(n, 1);
}

TEST(JsonReader, TypesAndErrors) {
  auto v = base::parseFirst(
      R"({"s":"text","b":true,"i":-7,"big":9223372036854775807,"u":18446744073709551615,)"
      R"("f":1.5,"fi":3,"bytes":"AP8Q","badbytes":"AP8","nobytes":"","opt":"","nul":null,)"
      R"("obj":{"inner":"x"},"arr":[1,2],"float_int":1.0,"huge":1e400})");
  // "huge" (1e400) is beyond the range of a double, yet the document as a whole must still parse.
  ASSERT_TRUE(v);

  {
    base::ObjectReader r(*v);
    std::string s;
    bool b = false;
    int64_t i = 0, big = 0;
    int small = 0;
    double f = 0, fi = 0;
    std::string bytes, nobytes = "keep";
    // An optional has three outcomes: "" stores an empty string, an absent member leaves the old
    // value, and null clears it. A plain string, by contrast, keeps its value on null.
    std::optional<std::string> opt, absent = "keep", nul = "keep";
    r.get("s", s);
    r.get("b", b);
    r.get("i", i);
    r.get("i", small);
    r.get("big", big);
    r.get("f", f);
    // A whole number is accepted for a double, though 1.0 is refused for an integer further down.
    r.get("fi", fi);
    r.getBytes("bytes", bytes);
    // "keep" must be replaced: an empty string is valid base64 for no bytes, unlike a missing
    // member.
    r.getBytes("nobytes", nobytes);
    r.get("opt", opt);
    r.get("absent", absent);
    r.get("nul", nul);
    EXPECT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(s, "text");
    EXPECT_TRUE(b);
    EXPECT_EQ(i, -7);
    EXPECT_EQ(small, -7);
    EXPECT_EQ(big, std::numeric_limits<int64_t>::max());
    EXPECT_EQ(f, 1.5);
    EXPECT_EQ(fi, 3.0);
    EXPECT_EQ(bytes, std::string("\x00\xff\x10", 3));
    EXPECT_EQ(nobytes, "");
    ASSERT_TRUE(opt.has_value());
    EXPECT_EQ(*opt, "");
    EXPECT_EQ(absent, "keep");
    EXPECT_FALSE(nul.has_value());

    auto inner = r.object("obj");
    std::string in;
    inner.get("inner", in);
    EXPECT_EQ(in, "x");
    const auto* arr = r.array("arr");
    ASSERT_NE(arr, nullptr);
    EXPECT_EQ(arr->size(), 2u);
    EXPECT_EQ(r.array("absent"), nullptr);
    // A null member gives a null reader rather than an error, so optional nested objects need no
    // check beforehand.
    auto none = r.object("nul");
    EXPECT_TRUE(none.ok());
    EXPECT_TRUE(none.isNull());
    base::json::value raw = "unchanged";
    r.getRaw("absent", raw);
    EXPECT_EQ(raw, value("unchanged"));
    r.getRaw("arr", raw);
    EXPECT_EQ(base::toJSON(raw), "[1,2]");
    // Asking for absent or null members, as above, must not have marked the reader as failed.
    EXPECT_TRUE(r.ok());
  }

  // wrong types are errors and leave the target unchanged
  struct Bad {
    const char* what;
    std::function<void(base::ObjectReader&)> read;
  };
  // Nothing is converted silently: 1.0 is no integer although it is whole, 18446744073709551615
  // exceeds int64, and the int64 maximum exceeds int. "AP8" lacks its padding, so it fails as
  // bytes.
  const Bad bad[] = {
      {"number into string", [](auto& r) { std::string s; r.get("i", s); }},
      {"string into bool", [](auto& r) { bool b; r.get("s", b); }},
      {"float into int64", [](auto& r) { int64_t n; r.get("float_int", n); }},
      {"uint64 overflow", [](auto& r) { int64_t n; r.get("u", n); }},
      {"int overflow", [](auto& r) { int n; r.get("big", n); }},
      {"string into double", [](auto& r) { double d; r.get("s", d); }},
      {"bad base64", [](auto& r) { std::string s; r.getBytes("badbytes", s); }},
      {"number into bytes", [](auto& r) { std::string s; r.getBytes("i", s); }},
      {"string into object", [](auto& r) { r.object("s"); }},
      {"object into array", [](auto& r) { r.array("obj"); }},
      {"array into optional", [](auto& r) { std::optional<std::string> o; r.get("arr", o); }},
  };
  for (const auto& c : bad) {
    // A fresh reader for each case, because an error stays in the reader and would hide a case
    // that wrongly succeeds.
    base::ObjectReader r(*v);
    c.read(r);
    EXPECT_FALSE(r.ok()) << c.what;
  }
  // the first error is kept
  base::ObjectReader r(*v);
  std::string s = "keep";
  r.get("i", s);
  std::string first = r.error();
  bool b;
  // A second failing read must not replace the message of the first, so error() names where the
  // trouble began.
  r.get("s", b);
  EXPECT_EQ(r.error(), first);
  EXPECT_EQ(s, "keep");
}

TEST(JsonReader, TopLevelShapes) {
  // Null at the top reads as an object without members, so each target keeps its default.
  base::ObjectReader nul(value(nullptr));
  EXPECT_TRUE(nul.ok());
  EXPECT_TRUE(nul.isNull());
  std::string s = "keep";
  nul.get("a", s);
  EXPECT_EQ(s, "keep");

  for (const char* body : {"[]", "1", "\"x\"", "true"}) {
    auto v = base::parseFirst(body);
    ASSERT_TRUE(v);
    base::ObjectReader r(*v);
    // Any other kind of value is an error from construction on, before a field is asked for.
    EXPECT_FALSE(r.ok()) << body;
  }
}

TEST(JsonRoundTrip, ParseThenWriteIsStable) {
  // The text is already in the writer's form: lower-case escapes, 1e+21 with its sign, no spaces.
  // It is read into plain characters and numbers and must come out byte for byte the same.
  const char* body =
      R"({"a":"\u003c\u0026\u003e","b":[1,-2,3.25,1e+21,1e-7],"c":{"d":null,"e":false},"f":"\u2028"})";
  auto v = base::parseFirst(body);
  ASSERT_TRUE(v);
  EXPECT_EQ(base::toJSON(*v), body);
}

// Doubles are read to the nearest value (the parser's own conversion is off by one unit
// in the last place for some texts), so the shortest written form reads back to itself.
TEST(JsonRoundTrip, DoublesReadExactly) {
  // The cases sit where rounding is delicate: more digits than a double needs, the gap between the
  // largest subnormal and the smallest normal double, and the largest finite double.
  const struct {
    const char* text;
    double want;
  } cases[] = {
      {"-9.1415926535897903E41", -9.14159265358979e+41},
      {"0.30000000000000004", 0.30000000000000004},
      {"2.2250738585072011e-308", 2.2250738585072011e-308},
      {"1.7976931348623157e308", 1.7976931348623157e308},
  };
  for (const auto& c : cases) {
    auto v = base::parseFirst(c.text);
    ASSERT_TRUE(v && v->is_double()) << c.text;
    EXPECT_EQ(v->get_double(), c.want) << c.text;
    std::string written = base::toJSON(*v);
    auto back = base::parseFirst(written);
    // The kind must survive as well. These values are written with a fraction or an exponent and
    // so read back as doubles; 1.0 would be written as 1 and return as an integer.
    ASSERT_TRUE(back && back->is_double()) << written;
    EXPECT_EQ(back->get_double(), c.want) << written;
  }
}

}  // namespace
