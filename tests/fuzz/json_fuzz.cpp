// The JSON reader and writer: any input either fails to parse or gives a value whose
// written form reads back with the same numbers and writes the same again, sorted or
// not, and every field getter copes with whatever the value holds.
#include <cmath>
#include <optional>
#include <string>

#include "base/json.h"
#include "fuzz/fuzz.h"

namespace {

// Every number of `a` is in `b` at the same place (array index or key) with the same value (a double exactly,
// though a whole one may come back as an integer; an infinity is written as null).
bool sameNumbers(const base::json::value& a, const base::json::value& b) {
  switch (a.kind()) {
    case base::json::kind::double_: {
      double d = a.get_double();
      if (std::isinf(d)) return b.is_null();
      // 1000.0 is written "1000" and reads back as an integer.
      return b.is_number() && b.to_number<double>() == d;
    }
    case base::json::kind::int64:
    case base::json::kind::uint64:
      return a == b;
    case base::json::kind::array: {
      if (!b.is_array() || a.get_array().size() != b.get_array().size()) return false;
      for (size_t i = 0; i < a.get_array().size(); ++i)
        if (!sameNumbers(a.get_array()[i], b.get_array()[i])) return false;
      return true;
    }
    case base::json::kind::object: {
      if (!b.is_object() || a.get_object().size() != b.get_object().size()) return false;
      for (const auto& kv : a.get_object()) {
        const base::json::value* other = b.get_object().if_contains(kv.key());
        if (!other || !sameNumbers(kv.value(), *other)) return false;
      }
      return true;
    }
    default:
      return true;
  }
}

bool hasNegativeZero(const base::json::value& v) {
  if (v.is_double()) return v.get_double() == 0 && std::signbit(v.get_double());
  if (v.is_array())
    for (const auto& x : v.get_array())
      if (hasNegativeZero(x)) return true;
  if (v.is_object())
    for (const auto& kv : v.get_object())
      if (hasNegativeZero(kv.value())) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz::text(data, size);
  std::string why;
  // A cap inside the input as the request decoders use it.
  size_t cap = size > 0 ? data[0] * 16 + 1 : SIZE_MAX;
  base::parseFirst(in, cap, &why);

  std::optional<base::json::value> v = base::parseFirst(in, SIZE_MAX, &why);
  if (!v) {
    FUZZ_CHECK(!why.empty());
    return 0;
  }
  // Written (in field order or sorted), the value reads back with the same numbers and
  // writes the same text again; "-0" reads back as the integer 0, so a negative zero
  // makes the text stable only from the second round on.
  for (auto write : {&base::toJSON, &base::toSortedJSON}) {
    std::string written = write(*v);
    std::optional<base::json::value> again = base::parseFirst(written);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(sameNumbers(*v, *again));
    std::string written2 = write(*again);
    FUZZ_CHECK(written2 == written || hasNegativeZero(*v));
    FUZZ_CHECK(write(*base::parseFirst(written2)) == written2);
  }

  base::ObjectReader r(*v);
  FUZZ_CHECK(r.ok() == (v->is_object() || v->is_null()));
  if (!v->is_object()) return 0;
  for (const auto& kv : v->get_object()) {
    std::string_view key(kv.key().data(), kv.key().size());
    FUZZ_CHECK(r.find(key) != nullptr);
    base::ObjectReader each(*v);
    std::string s;
    bool b = false;
    int64_t i64 = 0;
    int i = 0;
    double d = 0;
    std::optional<std::string> maybe;
    std::string bytes;
    base::json::value raw;
    each.get(key, s);
    each.get(key, b);
    each.get(key, i64);
    each.get(key, i);
    each.get(key, d);
    each.get(key, maybe);
    each.getBytes(key, bytes);
    each.getRaw(key, raw);
    base::ObjectReader inner = each.object(key);
    inner.find("x");
    each.array(key);
    // Some getter refuses any value but null (the last matching key counts).
    FUZZ_CHECK(!each.ok() || r.find(key)->is_null());
  }
  return 0;
}
