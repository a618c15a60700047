#pragma once
// Byte codings: Base64 (standard padded, URL-safe unpadded), RFC 4648 base32, hex.
#include <optional>
#include <string>
#include <string_view>

namespace base {

std::string base64Encode(std::string_view bytes);                    // standard alphabet, padded
std::optional<std::string> base64Decode(std::string_view text);      // strict, padded; nullopt on bad input
std::string base64UrlEncode(std::string_view bytes);                 // URL-safe alphabet, no padding
std::optional<std::string> base64UrlDecode(std::string_view text);   // URL-safe, no padding

std::string base32Encode(std::string_view bytes);                    // RFC 4648 alphabet, no padding

std::string hexEncode(std::string_view bytes);                       // lower case
std::optional<std::string> hexDecode(std::string_view text);         // either case; nullopt on bad input
int hexValue(char c);                                                // a hex digit's value (either case), -1 for any other byte
bool isHex(std::string_view text, size_t length);                    // exactly `length` hex digits, either case
bool isLowerHex(std::string_view text, size_t length);               // exactly `length` of [0-9a-f]

}  // namespace base
