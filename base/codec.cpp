/*
 * Converts bytes to and from Base64 and hex text, and encodes them as base32. Both Base64 variants
 * share one encoder and one decoder, and the public functions pick the alphabet and the padding
 * rule. Decoders check length and symbols as they go and return nullopt in place of partial
 * output. The functions keep no state between calls, so they can run on several threads at once.
 */
#include "base/codec.h"

#include <cstdint>

namespace base {

namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode64(std::string_view in, const char* alphabet, bool pad) {
  std::string out;
  // Rounds up to whole groups of four symbols: 4 bytes give (4 + 2) / 3 * 4 = 8, which is exact
  // with padding and slightly generous without.
  out.reserve((in.size() + 2) / 3 * 4);
  const auto* p = reinterpret_cast<const uint8_t*>(in.data());
  size_t i = 0, n = in.size();
  for (; i + 3 <= n; i += 3) {
    uint32_t v = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8) | p[i + 2];
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  // One or two bytes may be left over. They fill the high end of a 24-bit group, and just the
  // symbols that carry data are written: "M" (0x4D) gives indexes 19 and 16, so "TQ", then "=="
  // when padding is on.
  size_t rest = n - i;
  if (rest == 1) {
    uint32_t v = uint32_t(p[i]) << 16;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (pad) out.append("==");
  } else if (rest == 2) {
    uint32_t v = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    if (pad) out.push_back('=');
  }
  return out;
}

// Gives the 6-bit value of a symbol, or -1. The two alphabets differ at 62 and 63 alone, and the
// symbols of one are refused in the other.
int value64(char c, bool url) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (!url && c == '+') return 62;
  if (!url && c == '/') return 63;
  if (url && c == '-') return 62;
  if (url && c == '_') return 63;
  return -1;
}

// Decodes groups of four symbols; `padded` requires '=' padding on the last group,
// otherwise padding is refused. CR and LF are skipped anywhere, so text wrapped into
// lines (as mail and PEM files wrap Base64) decodes the same as unwrapped text.
std::optional<std::string> decode64(std::string_view in, bool url, bool padded) {
  std::string clean;
  clean.reserve(in.size());
  for (char c : in)
    if (c != '\r' && c != '\n') clean.push_back(c);
  // Lengths are checked after line breaks are dropped, so wrapping does not upset the group count.
  size_t n = clean.size();
  if (padded && n % 4 != 0) return std::nullopt;
  // A lone last symbol carries 6 bits, too few for a byte, so a remainder of 1 cannot come from
  // the encoder. Remainders of 2 and 3 stand for one and two bytes.
  if (!padded && n % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(n / 4 * 3 + 2);
  size_t i = 0;
  while (i < n) {
    int vals[4];
    int count = 0;
    int pads = 0;
    for (int k = 0; k < 4 && i < n; k++, i++) {
      char c = clean[i];
      if (c == '=') {
        // Padding may start at the third symbol at the earliest, because the first two are needed
        // for one byte.
        if (!padded || k < 2) return std::nullopt;
        // the rest of this group must be padding and it must be the last group
        for (; k < 4; k++, i++) {
          if (i >= n || clean[i] != '=') return std::nullopt;
          pads++;
        }
        if (i != n) return std::nullopt;
        break;
      }
      int v = value64(c, url);
      if (v < 0) return std::nullopt;
      vals[count++] = v;
    }
    (void)pads;
    // The number of real symbols sets the output: 4 give three bytes, 3 give two and 2 give one.
    // "TQ==" has count 2, and its 12 bits yield the single byte 0x4D.
    if (count == 4) {
      uint32_t v = (uint32_t(vals[0]) << 18) | (uint32_t(vals[1]) << 12) |
                   (uint32_t(vals[2]) << 6) | uint32_t(vals[3]);
      out.push_back(char(v >> 16));
      out.push_back(char((v >> 8) & 0xff));
      out.push_back(char(v & 0xff));
    } else if (count == 3) {
      uint32_t v = (uint32_t(vals[0]) << 18) | (uint32_t(vals[1]) << 12) | (uint32_t(vals[2]) << 6);
      out.push_back(char(v >> 16));
      out.push_back(char((v >> 8) & 0xff));
    } else if (count == 2) {
      uint32_t v = (uint32_t(vals[0]) << 18) | (uint32_t(vals[1]) << 12);
      out.push_back(char(v >> 16));
    } else {
      return std::nullopt;
    }
  }
  return out;
}

}  // namespace

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string base64Encode(std::string_view bytes) { return encode64(bytes, kStd, true); }
std::optional<std::string> base64Decode(std::string_view text) { return decode64(text, false, true); }
std::string base64UrlEncode(std::string_view bytes) { return encode64(bytes, kUrl, false); }
std::optional<std::string> base64UrlDecode(std::string_view text) { return decode64(text, true, false); }

std::string base32Encode(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string out;
  out.reserve((bytes.size() * 8 + 4) / 5);
  uint32_t buffer = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    // Old bits shift out of the top of the buffer harmlessly: at most 4 are pending when a byte
    // arrives, so no more than the low 12 matter.
    buffer = (buffer << 8) | c;
    bits += 8;
    while (bits >= 5) {
      out.push_back(kAlphabet[(buffer >> (bits - 5)) & 31]);
      bits -= 5;
    }
  }
  // The last bits are filled up with zeros on the right. For "f" (0x66) the first symbol is 12,
  // "M"; the remaining 110 becomes 11000, which is 24, "Y".
  if (bits > 0) out.push_back(kAlphabet[(buffer << (5 - bits)) & 31]);
  return out;
}

std::string hexEncode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '0');
  for (size_t i = 0; i < bytes.size(); i++) {
    auto c = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = kDigits[c >> 4];
    out[2 * i + 1] = kDigits[c & 15];
  }
  return out;
}

std::optional<std::string> hexDecode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out(text.size() / 2, '\0');
  for (size_t i = 0; i < out.size(); i++) {
    // Each pair is high digit first: "4d" gives (4 << 4) | 13 = 0x4D. The -1 of a bad digit must
    // be caught before the shift.
    int hi = hexValue(text[2 * i]), lo = hexValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<char>((hi << 4) | lo);
  }
  return out;
}

bool isHex(std::string_view text, size_t length) {
  if (text.size() != length) return false;
  for (char c : text)
    if (hexValue(c) < 0) return false;
  return true;
}

bool isLowerHex(std::string_view text, size_t length) {
  if (text.size() != length) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace base
