#pragma once
// SHA-256, HMAC-SHA-256, HMAC-SHA-1 and constant-time comparison: OpenSSL on POSIX (crypto_posix.cpp),
// CNG on Windows (crypto_win.cpp).
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace base {

using Digest = std::array<uint8_t, 32>;

// The digest's bytes as text, for encoding or comparing.
inline std::string_view digestBytes(const Digest& d) {
  return std::string_view(reinterpret_cast<const char*>(d.data()), d.size());
}

using Sha1Digest = std::array<uint8_t, 20>;
inline std::string_view digestBytes(const Sha1Digest& d) {
  return std::string_view(reinterpret_cast<const char*>(d.data()), d.size());
}

Digest sha256(std::string_view data);

// SHA-256 over pieces, for data read in turn (a download). finish() once, after the last add().
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void add(std::string_view data);
  Digest finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};
Digest hmacSha256(std::string_view key, std::string_view data);
// Only where a peer fixes the algorithm: TURN's shared-secret credentials.
Sha1Digest hmacSha1(std::string_view key, std::string_view data);

// Compares without an early exit; different lengths compare unequal.
bool constantTimeEqual(std::string_view a, std::string_view b);

}  // namespace base
