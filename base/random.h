#pragma once
// Secure randomness and the identifiers derived from it or from SHA-256.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace base {

// Fills `out` from the system's secure random source; a failing source aborts the process.
void randomBytes(uint8_t* out, size_t n);

// 16 random bytes as 32 lower-case hex characters (room keys, ids, session tokens, versions).
std::string secret();

// First 16 bytes of SHA-256(text) as 32 lower-case hex characters.
std::string publicID(std::string_view text);

// SHA-256(text) as 64 lower-case hex characters; the only stored form of tokens.
std::string sessionDigest(std::string_view text);

// 26 characters of the RFC 4648 base32 alphabet (A-Z, 2-7) from the secure source.
std::string desktopToken();

}  // namespace base
