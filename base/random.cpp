/*
 * Turns random bytes or SHA-256 digests into printable identifiers, keeping no state between
 * calls.
 */
#include "base/random.h"

#include "base/codec.h"
#include "base/crypto.h"

namespace base {

std::string secret() {
  uint8_t b[16];
  randomBytes(b, sizeof b);
  return hexEncode(std::string_view(reinterpret_cast<const char*>(b), sizeof b));
}

std::string publicID(std::string_view text) {
  Digest d = sha256(text);
  // Equals the first half of what sessionDigest gives for the same text.
  return hexEncode(digestBytes(d).substr(0, 16));
}

std::string sessionDigest(std::string_view text) {
  Digest d = sha256(text);
  return hexEncode(digestBytes(d));
}

std::string desktopToken() {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  uint8_t b[26];
  randomBytes(b, sizeof b);
  std::string out(26, 'A');
  // The low five bits pick the character: byte 59 gives index 27, which is '3'.
  for (size_t i = 0; i < 26; i++) out[i] = kAlphabet[b[i] & 31];  // 256 is a multiple of 32: no bias
  return out;
}

}  // namespace base
