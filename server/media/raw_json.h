#pragma once
// Splits JSON text into members and elements while keeping each value's exact bytes,
// so a document can be changed in one place and every other value sent back as received.
#include <string>
#include <string_view>
#include <vector>

namespace media {

struct RawMember {
  std::string key;       // decoded member name
  std::string_view raw;  // the value's text, without surrounding white space
};

// The first JSON value of `text` (leading white space skipped) when it is valid JSON;
// `rest` receives what follows it. Empty view when invalid.
std::string_view rawValue(std::string_view text, std::string_view* rest = nullptr);

// `text` must be exactly one JSON value (white space around it allowed).
// rawObject: an object's members in document order; false for anything else.
bool rawObject(std::string_view text, std::vector<RawMember>& out);
// rawArray: an array's elements in order; false for anything else.
bool rawArray(std::string_view text, std::vector<std::string_view>& out);
// A JSON string's decoded text; false for anything else.
bool rawString(std::string_view text, std::string& out);

}  // namespace media
