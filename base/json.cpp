/*
 * Parses JSON text into boost::json values, writes values back as text and reads typed fields out
 * of objects. Parsing first rewrites lone surrogate escapes, then feeds a handler that builds the
 * tree on a stack and settles repeated keys. Writing is one recursive function, with object keys
 * either in stored order or sorted. Field reading looks names up without regard to case, lets the
 * last match win and keeps the first error, so a caller can read many fields and check once at the
 * end.
 */
#include "base/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/object.hpp>
#include <boost/json/array.hpp>
#include <boost/json/string.hpp>

#include "base/codec.h"
#include "base/text.h"

namespace base {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Copies runs of ordinary bytes in one append and breaks a run just where an escape is needed.
// `start` marks the first byte not yet written, so each branch that writes an escape flushes first
// and then moves it.
void appendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t start = 0;
  size_t i = 0;
  auto flush = [&](size_t upto) {
    if (upto > start) out.append(s.data() + start, upto - start);
  };
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (!kJSONSpecialBytes.is[b]) {
      i++;
      continue;
    }
    if (b < 0x80) {
      flush(i);
      switch (b) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        default:
          out.append("\\u00");
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 15]);
      }
      i++;
      start = i;
      continue;
    }
    // multi-byte: validate, replace invalid bytes, escape U+2028/U+2029
    size_t n = 0;
    // The range of the second byte depends on the first. E0 and F0 need a higher minimum to
    // exclude overlong forms, ED a lower maximum to exclude surrogates, and F4 a lower maximum to
    // stay within U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) n = 2;
    else if (b >= 0xE0 && b <= 0xEF) { n = 3; if (b == 0xE0) lo = 0xA0; if (b == 0xED) hi = 0x9F; }
    else if (b >= 0xF0 && b <= 0xF4) { n = 4; if (b == 0xF0) lo = 0x90; if (b == 0xF4) hi = 0x8F; }
    // The length test comes first, so a sequence cut off at the end of the text is invalid and is
    // not read past.
    bool valid = n != 0 && i + n <= s.size();
    for (size_t k = 1; valid && k < n; k++) {
      auto c = static_cast<unsigned char>(s[i + k]);
      if (k == 1 ? (c < lo || c > hi) : (c < 0x80 || c > 0xBF)) valid = false;
    }
    if (!valid) {
      flush(i);
      out.append("\\ufffd");
      // Just one byte is consumed, so a valid character right after a broken lead byte is still
      // recognised.
      i++;
      start = i;
      continue;
    }
    // U+2028 is E2 80 A8 and U+2029 is E2 80 A9. Masking off the lowest bit matches both with one
    // test.
    if (n == 3 && b == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      flush(i);
      out.append(static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
      i += 3;
      start = i;
      continue;
    }
    // A valid character stays in the current run; `start` does not move, and a later flush copies
    // it.
    i += n;
  }
  flush(i);
  out.push_back('"');
}

void appendDouble(std::string& out, double d) {
  if (!std::isfinite(d)) {  // not representable in JSON
    out.append("null");
    return;
  }
  char buf[64];
  double a = std::fabs(d);
  // Fixed notation covers 1e-6 up to but not including 1e21, so 0.000001 is written out and 1e21
  // becomes 1e+21. Zero is tested apart because it lies below the lower limit.
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  // Without a precision, to_chars writes the shortest digits that read back as the same double.
  auto res = std::to_chars(buf, buf + sizeof buf, d,
                           exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view text(buf, static_cast<size_t>(res.ptr - buf));
  if (exp) {
    // e-07 -> e-7: the exponent without leading zeros, the shortest form
    size_t n = text.size();
    // to_chars gives at least two exponent digits, so "1e-07" is cut to "1e-" and the "7" is
    // added. "1e-10" has no leading zero and stays. Positive exponents start at 21 here and need
    // no such care.
    if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
      out.append(text.substr(0, n - 2));
      out.push_back(text[n - 1]);
      return;
    }
  }
  out.append(text);
}

void write(std::string& out, const json::value& v, bool sorted) {
  switch (v.kind()) {
    case json::kind::null: out.append("null"); break;
    case json::kind::bool_: out.append(v.get_bool() ? "true" : "false"); break;
    case json::kind::int64: {
      // The longest 64-bit integers take 20 characters, sign included, so this cannot overflow.
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.get_int64());
      out.append(buf, r.ptr);
      break;
    }
    case json::kind::uint64: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.get_uint64());
      out.append(buf, r.ptr);
      break;
    }
    case json::kind::double_: appendDouble(out, v.get_double()); break;
    case json::kind::string: {
      const auto& s = v.get_string();
      appendQuoted(out, std::string_view(s.data(), s.size()));
      break;
    }
    case json::kind::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out.push_back(',');
        first = false;
        write(out, e, sorted);
      }
      out.push_back(']');
      break;
    }
    case json::kind::object: {
      const auto& o = v.get_object();
      out.push_back('{');
      if (sorted) {
        // Sorting pointers leaves the source object untouched and copies no values. Keys compare
        // byte by byte, and the flag is passed down so nested objects are sorted too.
        std::vector<const json::key_value_pair*> items;
        items.reserve(o.size());
        for (const auto& kv : o) items.push_back(&kv);
        std::sort(items.begin(), items.end(), [](auto* a, auto* b) {
          return std::string_view(a->key().data(), a->key().size()) <
                 std::string_view(b->key().data(), b->key().size());
        });
        bool first = true;
        for (auto* kv : items) {
          if (!first) out.push_back(',');
          first = false;
          appendQuoted(out, std::string_view(kv->key().data(), kv->key().size()));
          out.push_back(':');
          write(out, kv->value(), sorted);
        }
      } else {
        bool first = true;
        for (const auto& kv : o) {
          if (!first) out.push_back(',');
          first = false;
          appendQuoted(out, std::string_view(kv.key().data(), kv.key().size()));
          out.push_back(':');
          write(out, kv.value(), sorted);
        }
      }
      out.push_back('}');
      break;
    }
  }
}

// Builds a value from parser events. A repeated key replaces the earlier value and
// moves to the position of its last occurrence, so "last match wins" lookups see the
// keys in the order a streaming decoder would. Replacing happens in place (a hashed
// find) and the object is put in order once at its end, so repeats cost linear time.
struct Builder {
  // The parser reads these limits from its handler. At the largest size_t they set no practical
  // bound; nesting depth is limited separately through the parse options.
  constexpr static std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
  constexpr static std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
  constexpr static std::size_t max_key_size = std::numeric_limits<std::size_t>::max();
  constexpr static std::size_t max_string_size = std::numeric_limits<std::size_t>::max();

  struct Level {
    json::value value;            // the array or object being filled
    std::string key;              // pending key (objects)
    std::vector<uint32_t> order;  // objects: per entry, when its key last occurred
    uint32_t occurrences = 0;     // objects: keys seen so far
    bool repeated = false;        // objects: some key occurred twice
  };

  // Holds the arrays and objects still open, innermost last. Values are attached to the last one.
  std::vector<Level> stack;
  // Collects a string or key that the parser delivers in parts, and is emptied when that text is
  // complete.
  std::string buf;
  json::value result;

  void add(json::value v) {
    // With nothing open, this is the top-level value and becomes the result.
    if (stack.empty()) {
      result = std::move(v);
      return;
    }
    Level& top = stack.back();
    if (top.value.is_array()) {
      top.value.get_array().push_back(std::move(v));
      return;
    }
    json::object& o = top.value.get_object();
    // `order` runs parallel to the object's entries. For {"a":1,"b":2,"a":3} it goes from [0] to
    // [0,1] to [2,1], with occurrences ending at 3.
    auto it = o.find(top.key);
    if (it == o.end()) {
      o.emplace(top.key, std::move(v));
      top.order.push_back(top.occurrences++);
    } else {
      it->value() = std::move(v);
      top.order[static_cast<size_t>(it - o.begin())] = top.occurrences++;
      top.repeated = true;
    }
  }

  // Puts the entries of an object with repeated keys in the order of their last occurrence.
  static json::value ordered(Level& level) {
    json::object& o = level.value.get_object();
    constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();
    // Inverts `order`, giving one slot per occurrence; slots overtaken by a later repeat stay
    // kNone. With order [2,1] the slots are [none,1,0], so the result is b:2, a:3. This takes
    // linear time where a sort would not.
    std::vector<uint32_t> entryAt(level.occurrences, kNone);
    for (size_t i = 0; i < level.order.size(); ++i) entryAt[level.order[i]] = static_cast<uint32_t>(i);
    // Sharing the source's memory resource lets the values be moved across without deep copies.
    json::object out(o.storage());
    out.reserve(o.size());
    for (uint32_t i : entryAt) {
      if (i == kNone) continue;
      auto& kv = o.begin()[i];
      out.emplace(kv.key(), std::move(kv.value()));
    }
    return out;
  }

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_array_begin(boost::system::error_code&) {
    stack.push_back(Level{json::array(), {}, {}, 0, false});
    return true;
  }
  bool on_array_end(std::size_t, boost::system::error_code&) { return pop(); }
  bool on_object_begin(boost::system::error_code&) {
    stack.push_back(Level{json::object(), {}, {}, 0, false});
    return true;
  }
  bool on_object_end(std::size_t, boost::system::error_code&) { return pop(); }
  bool pop() {
    Level& top = stack.back();
    // Takes the value out before the level is popped, since `top` refers into the stack. add()
    // then attaches it to the enclosing level under that level's pending key. Objects without
    // repeats skip the rebuild.
    json::value v = top.repeated ? ordered(top) : std::move(top.value);
    stack.pop_back();
    add(std::move(v));
    return true;
  }
  bool on_string_part(json::string_view s, std::size_t, boost::system::error_code&) {
    buf.append(s.data(), s.size());
    return true;
  }
  bool on_string(json::string_view s, std::size_t, boost::system::error_code&) {
    buf.append(s.data(), s.size());
    // The parser is set to let invalid UTF-8 through, so it is repaired here, once the whole
    // string is present. A character split between two parts is therefore judged whole.
    if (validUTF8(buf))
      add(json::value(json::string_view(buf.data(), buf.size())));
    else
      add(json::value(json::string_view(sanitizeUTF8(buf))));
    buf.clear();
    return true;
  }
  bool on_key_part(json::string_view s, std::size_t, boost::system::error_code&) {
    buf.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, std::size_t, boost::system::error_code&) {
    buf.append(s.data(), s.size());
    // The key waits in the open object until its value arrives. Nested containers have levels of
    // their own, so they do not overwrite it.
    stack.back().key = sanitizeUTF8(buf);
    buf.clear();
    return true;
  }
  // The number text, for reading doubles exactly (the parser's own conversion can be off
  // by one unit in the last place, so a written double would not read back).
  std::string number;
  bool on_number_part(json::string_view s, boost::system::error_code&) {
    number.append(s.data(), s.size());
    return true;
  }
  bool on_int64(int64_t i, json::string_view, boost::system::error_code&) {
    // Number parts are gathered before the kind is known, so integers must also drop the text, or
    // it would run into the next double.
    number.clear();
    add(json::value(i));
    return true;
  }
  bool on_uint64(uint64_t u, json::string_view, boost::system::error_code&) {
    number.clear();
    add(json::value(u));
    return true;
  }
  bool on_double(double d, json::string_view s, boost::system::error_code&) {
    number.append(s.data(), s.size());
    double exact = 0;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), exact);
    // The exact value is taken if the whole text was read without error. Otherwise, as when a
    // number is out of range, the parser's value stands.
    if (ec == std::errc() && end == number.data() + number.size()) d = exact;
    number.clear();
    add(json::value(d));
    return true;
  }
  bool on_bool(bool b, boost::system::error_code&) {
    add(json::value(b));
    return true;
  }
  bool on_null(boost::system::error_code&) {
    add(json::value(nullptr));
    return true;
  }
  bool on_comment_part(json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(json::string_view, boost::system::error_code&) { return true; }
};

// Names the JSON type for error messages; the three numeric storage kinds all read as "number".
const char* kindName(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: return "null";
    case json::kind::bool_: return "boolean";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_: return "number";
    case json::kind::string: return "string";
    case json::kind::array: return "array";
    case json::kind::object: return "object";
  }
  return "value";
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a "\uXXXX" escape at s[i] (s[i] == '\\'), or -1.
int escapedUnit(std::string_view s, size_t i) {
  // The length test comes first and also covers an `i` past the end, which happens when the caller
  // looks for a second escape after the last one.
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int v = 0;
  for (size_t k = i + 2; k < i + 6; k++) {
    int d = hexDigit(s[k]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// Browsers may send lone UTF-16 surrogates as escapes; they decode to U+FFFD (the
// parser would refuse them). Rewrites them in place, keeping every byte offset.
// Returns false when there is nothing to rewrite.
bool replaceLoneSurrogates(std::string_view in, std::string& out) {
  // Tracks whether the scan is inside a string, so that quotes and escapes are interpreted there
  // alone. The scan reads `in` throughout, while changes go to the copy in `out`.
  bool changed = false;
  bool inString = false;
  for (size_t i = 0; i < in.size(); i++) {
    char c = in[i];
    if (!inString) {
      if (c == '"') inString = true;
      continue;
    }
    if (c == '"') {
      inString = false;
      continue;
    }
    if (c != '\\') continue;
    int unit = escapedUnit(in, i);
    if (unit < 0) {
      // Skipping matters for \" and \\: an escaped quote must not end the string, nor may an
      // escaped backslash start a new escape.
      i++;  // skip the escaped character
      continue;
    }
    bool lone = false;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      // A high surrogate is valid just when a low one follows at once. Otherwise this escape alone
      // is replaced, and the next one is judged in its own right.
      int next = escapedUnit(in, i + 6);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        // Together with the loop's own step this passes the 12 bytes of both escapes.
        i += 11;  // a valid pair
        continue;
      }
      lone = true;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      lone = true;
    }
    if (lone) {
      // The copy is made at the first replacement, so text without lone surrogates costs just the
      // scan.
      if (!changed) out.assign(in);
      changed = true;
      // Old and new escapes are both six bytes long, which is what keeps offsets equal in both
      // texts.
      out.replace(i, 6, "\\ufffd");
    }
    i += 5;
  }
  return changed;
}

}  // namespace

std::string toJSON(const json::value& v) {
  std::string out;
  write(out, v, false);
  return out;
}

void appendJSON(std::string& out, const json::value& v) { write(out, v, false); }

std::string toSortedJSON(const json::value& v) {
  std::string out;
  write(out, v, true);
  return out;
}

std::string quoteJSON(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  appendQuoted(out, text);
  return out;
}

void appendQuotedJSON(std::string& out, std::string_view text) { appendQuoted(out, text); }

void appendJSONNumber(std::string& out, double d) { appendDouble(out, d); }

json::value bytesValue(std::string_view bytes) { return json::value(base64Encode(bytes)); }

namespace {

// Parses the first value of `body`; `used` receives the bytes it took (with the white
// space after it).
std::optional<json::value> parseValue(std::string_view body, size_t& used, std::string* error) {
  std::string rewritten;
  if (body.find("\\u") != std::string_view::npos && replaceLoneSurrogates(body, rewritten))
    body = rewritten;
  json::parse_options opt;
  opt.max_depth = kMaxJSONDepth;
  opt.allow_invalid_utf8 = true;
  json::basic_parser<Builder> p(opt);
  boost::system::error_code ec;
  try {
    // The false argument says that no more input will follow, so a number at the very end counts
    // as complete.
    used = p.write_some(false, body.data(), body.size(), ec);
  } catch (const std::exception&) {
    if (error) *error = "out of memory";
    return std::nullopt;
  }
  if (ec || !p.done()) {
    if (error) *error = ec ? ec.message() : "unexpected end of JSON input";
    return std::nullopt;
  }
  return std::move(p.handler().result);
}

}  // namespace

// Looks at no more than `cap` bytes and does not check what follows the first value. An object or
// string that runs past the cap fails as incomplete.
std::optional<json::value> parseFirst(std::string_view body, size_t cap, std::string* error) {
  if (body.size() > cap) body = body.substr(0, cap);
  size_t used = 0;
  return parseValue(body, used, error);
}

std::optional<json::value> parseWhole(std::string_view text, std::string* error) {
  size_t used = 0;
  std::optional<json::value> v = parseValue(text, used, error);
  // `used` also fits the original text, because the surrogate rewrite keeps byte offsets. Anything
  // but white space from there on refuses the whole input.
  if (v && text.find_first_not_of(" \t\r\n", used) != std::string_view::npos) {
    if (error) *error = "invalid character after top-level value";
    return std::nullopt;
  }
  return v;
}

// Keeps a pointer into `v`, so the value must outlive the reader. Null is accepted and acts as an
// object without fields; other kinds record an error, and lookups then find nothing.
ObjectReader::ObjectReader(const json::value& v) {
  if (v.is_null()) {
    null_ = true;
  } else if (v.is_object()) {
    obj_ = &v.get_object();
  } else {
    error_ = std::string("cannot read ") + kindName(v) + " as an object";
  }
}

// Scans to the end without stopping at a match, so the last one wins even over an earlier exact
// spelling: {"name":1,"NAME":2} gives 2. This relies on the parser placing repeated keys at their
// last occurrence.
const json::value* ObjectReader::find(std::string_view name) const {
  if (obj_ == nullptr) return nullptr;
  const json::value* found = nullptr;
  for (const auto& kv : *obj_) {
    std::string_view key(kv.key().data(), kv.key().size());
    if (key == name || equalFold(key, name)) found = &kv.value();
  }
  return found;
}

void ObjectReader::fail(std::string message) {
  // Later errors are dropped, so the message names the first problem met.
  if (error_.empty()) error_ = std::move(message);
}

namespace {
// Builds text such as "cannot read string into field age of type integer".
std::string typeError(std::string_view name, const json::value& v, const char* want) {
  return std::string("cannot read ") + kindName(v) + " into field " + std::string(name) +
         " of type " + want;
}
}  // namespace

// A missing or null field leaves `out` alone, so a default set by the caller survives. A value of
// the wrong type also leaves it alone, but records an error.
void ObjectReader::get(std::string_view name, std::string& out) {
  const json::value* v = find(name);
  if (v == nullptr || v->is_null()) return;
  if (!v->is_string()) return fail(typeError(name, *v, "string"));
  out.assign(v->get_string().data(), v->get_string().size());
}

void ObjectReader::get(std::string_view name, bool& out) {
  const json::value* v = find(name);
  if (v == nullptr || v->is_null()) return;
  if (!v->is_bool()) return fail(typeError(name, *v, "boolean"));
  out = v->get_bool();
}

void ObjectReader::get(std::string_view name, int64_t& out) {
  const json::value* v = find(name);
  if (v == nullptr || v->is_null()) return;
  // Integers may be stored signed or unsigned, and an unsigned one is taken if it fits. Doubles
  // are refused, even whole ones such as 5.0.
  if (v->is_int64()) {
    out = v->get_int64();
  } else if (v->is_uint64() && v->get_uint64() <= uint64_t(std::numeric_limits<int64_t>::max())) {
    out = static_cast<int64_t>(v->get_uint64());
  } else {
    fail(typeError(name, *v, "integer"));
  }
}

void ObjectReader::get(std::string_view name, int& out) {
  const json::value* v = find(name);
  if (v == nullptr || v->is_null()) return;
  // The range test comes before the cast, so with a 32-bit int 3000000000 is an error and not a
  // wrapped number.
  if (v->is_int64() && v->get_int64() >= std::numeric_limits<int>::min() &&
      v->get_int64() <= std::numeric_limits<int>::max()) {
    out = static_cast<int>(v->get_int64());
  } else {
    fail(typeError(name, *v, "integer"));
  }
}

void ObjectReader::get(std::string_view name, double& out) {
  const json::value* v = find(name);
  if (v == nullptr || v->is_null()) return;
  // Takes all three numeric kinds. Integers beyond 2^53 may be rounded to the nearest double.
  if (v->is_double()) out = v->get_double();
  else if (v->is_int64()) out = static_cast<double>(v->get_int64());
  else if (v->is_uint64()) out = static_cast<double>(v->get_uint64());
  else fail(typeError(name, *v, "number"));
}

void ObjectReader::get(std::string_view name, std::optional<std::string>& out) {
  const json::value* v = find(name);
  // Here absent and null differ: an absent field keeps the current value, while null clears it.
  if (v == nullptr) return;
  if (v->is_null()) {
    out.reset();
    return;
  }
  if (!v->is_string()) return fail(typeError(name, *v, "string"));
  out.emplace(v->get_string().data(), v->get_string().size());
}

void ObjectReader::getBytes(std::string_view name, std::string& out) {
  const json::value* v = find(name);
  if (v == nullptr || v->is_null()) return;
  if (!v->is_string()) return fail(typeError(name, *v, "Base64 text"));
  // Decodes into a temporary, so `out` keeps its old bytes when the text is not valid padded
  // Base64.
  auto decoded = base64Decode(std::string_view(v->get_string().data(), v->get_string().size()));
  if (!decoded) return fail("illegal base64 data in field " + std::string(name));
  out = std::move(*decoded);
}

void ObjectReader::getRaw(std::string_view name, json::value& out) {
  const json::value* v = find(name);
  if (v == nullptr) return;
  // Copies the value whatever its kind. An explicit null is copied too, so it overwrites `out`,
  // unlike in most of the typed getters.
  out = *v;
}

// Missing, null and wrongly typed fields all give a reader without fields, so calls can be chained
// without checks. A wrong type is recorded here, but errors met inside the returned reader stay in
// that reader and need their own check.
ObjectReader ObjectReader::object(std::string_view name) {
  static const json::value kNull;
  const json::value* v = find(name);
  if (v == nullptr || v->is_null()) return ObjectReader(kNull);
  if (!v->is_object()) {
    fail(typeError(name, *v, "object"));
    return ObjectReader(kNull);
  }
  return ObjectReader(*v);
}

// Null means absent, null or wrongly typed, and just the last records an error. The pointer leads
// into the source value and is valid as long as that is.
const json::array* ObjectReader::array(std::string_view name) {
  const json::value* v = find(name);
  if (v == nullptr || v->is_null()) return nullptr;
  if (!v->is_array()) {
    fail(typeError(name, *v, "array"));
    return nullptr;
  }
  return &v->get_array();
}

}  // namespace base
