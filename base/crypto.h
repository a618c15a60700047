#pragma once
// SHA-256, HMAC-SHA-256 and constant-time comparison: OpenSSL on POSIX (crypto_posix.cpp),
// CNG on Windows (crypto_win.cpp).
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace base {

using Digest = std::array<uint8_t, 32>;

Digest sha256(std::string_view data);
Digest hmacSha256(std::string_view key, std::string_view data);

// Compares without an early exit; different lengths compare unequal.
bool constantTimeEqual(std::string_view a, std::string_view b);

}  // namespace base
