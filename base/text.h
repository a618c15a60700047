#pragma once
// Unicode text helpers. Strings are UTF-8; limits count code points.
#include <cstddef>
#include <string>
#include <string_view>

namespace base {

// Removes leading and trailing Unicode white space (the White_Space property:
// \t \n \v \f \r, space, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
std::string trimSpace(std::string_view text);

// Number of code points (each invalid byte counts as one).
size_t runeCount(std::string_view text);

// The first `n` code points of `text` (never splits a UTF-8 sequence).
std::string cutRunes(std::string_view text, size_t n);

// trimSpace then cutRunes.
std::string trimCut(std::string_view text, size_t n);

// Equality under Unicode simple case folding ("Ana" == "ANA", "ána" == "ÁNA", "ana" != "ána").
bool equalFold(std::string_view a, std::string_view b);

// Simple case folding of every code point (a key for folded maps).
std::string foldCase(std::string_view text);

// Unicode lower case of every code point.
std::string toLower(std::string_view text);

// Appends the UTF-8 form of code point `cp`.
void appendUTF8(std::string& out, char32_t cp);

// Equality ignoring ASCII letter case only (header names, tokens).
bool asciiEqualFold(std::string_view a, std::string_view b);

// ASCII-only lower case (schemes, host names, header names).
std::string asciiLower(std::string_view text);

bool validUTF8(std::string_view text);

// Invalid UTF-8 bytes replaced by U+FFFD, as a JSON encoder writes them.
std::string sanitizeUTF8(std::string_view text);

}  // namespace base
