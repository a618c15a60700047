#pragma once
// JSON conventions shared by data files and responses.
//
// Writing: records build a boost::json::object in field order (boost keeps insertion
// order; remove keys with stable_erase, since erase moves the last key into the hole);
// maps are inserted from std::map so keys come out in byte order. toJSON writes
// compactly, escapes <, > and & as \u003c \u003e \u0026 (and U+2028/U+2029), replaces
// invalid UTF-8 by U+FFFD, and writes doubles in their shortest round-trip form.
//
// Reading: parseFirst reads the first JSON value of a body cut to a byte cap; trailing
// bytes are ignored. parseWhole (data files) refuses anything but white space after the
// value. Both refuse nesting deeper than kMaxJSONDepth, as does every other JSON reader
// of the program. ObjectReader looks fields up by name: the last key that matches the
// name exactly or under case folding wins; unknown keys are ignored; null leaves the
// target unchanged; a value of the wrong type is an error.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

namespace base {

namespace json = boost::json;

std::string toJSON(const json::value& v);
void appendJSON(std::string& out, const json::value& v);
// toJSON with every object's keys sorted (for maps decoded from outside, e.g. the ICE file).
std::string toSortedJSON(const json::value& v);
// Bytes of a string that are not copied as they are: those escaped and every byte of a
// multi-byte character (checked, and U+2028/U+2029 escaped).
struct JSONSpecialBytes {
  bool is[256];
  constexpr JSONSpecialBytes() : is() {
    for (int c = 0; c < 256; ++c)
      is[c] = c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&';
  }
};
inline constexpr JSONSpecialBytes kJSONSpecialBytes{};

// A JSON string literal of `text` with the escaping above.
std::string quoteJSON(std::string_view text);
// The same, appended to `out`.
void appendQuotedJSON(std::string& out, std::string_view text);
// A double in its shortest round-trip form (null when not finite).
void appendJSONNumber(std::string& out, double d);

// Byte strings: padded standard Base64 inside a JSON string; empty bytes stay empty.
json::value bytesValue(std::string_view bytes);

// Builds an object from a sorted map with a per-value converter.
template <typename V, typename F>
json::value mapValue(const std::map<std::string, V>& m, F&& convert) {
  json::object o;
  o.reserve(m.size());
  for (const auto& [k, v] : m) o.emplace(k, convert(v));
  return o;
}

// Arrays and objects nested deeper than this are refused by every JSON reader, so
// writing and destroying a parsed value never recurses far.
inline constexpr int kMaxJSONDepth = 32;

// Parses the first JSON value in body[0, cap). nullopt when it is not valid JSON
// (including a value cut by the cap). `error` receives a short reason.
std::optional<json::value> parseFirst(std::string_view body, size_t cap = SIZE_MAX,
                                      std::string* error = nullptr);

// Parses `text`, which must hold exactly one JSON value (white space around it allowed).
std::optional<json::value> parseWhole(std::string_view text, std::string* error = nullptr);

class ObjectReader {
 public:
  // `v` must outlive the reader. null reads as an object with no keys (isNull() true);
  // any other non-object sets the error.
  explicit ObjectReader(const json::value& v);

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  bool isNull() const { return null_; }

  // The value for `name` (last exact-or-folded match), or nullptr when absent.
  const json::value* find(std::string_view name) const;

  // Each getter leaves `out` unchanged when the key is absent or null.
  void get(std::string_view name, std::string& out);
  void get(std::string_view name, bool& out);
  void get(std::string_view name, int64_t& out);
  void get(std::string_view name, int& out);
  void get(std::string_view name, double& out);
  // Absent or null -> nullopt; a string -> its value (possibly empty).
  void get(std::string_view name, std::optional<std::string>& out);
  // Base64 byte string (padded standard alphabet).
  void getBytes(std::string_view name, std::string& out);
  // Raw JSON value, kept as parsed (absent -> unchanged; null -> null value).
  void getRaw(std::string_view name, json::value& out);
  // Nested object: returns a reader over it (an empty reader when absent/null);
  // a non-object value sets the error on this reader.
  ObjectReader object(std::string_view name);
  // Array of values: nullptr when absent or null; a non-array sets the error.
  const json::array* array(std::string_view name);

  void fail(std::string message);

 private:
  const json::object* obj_ = nullptr;  // nullptr for null / absent
  bool null_ = false;
  std::string error_;
};

}  // namespace base
