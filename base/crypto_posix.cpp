/*
 * Computes SHA-256 and HMAC digests through OpenSSL and compares byte strings in constant time.
 * One-shot functions hash a whole view, while the incremental class keeps an OpenSSL context
 * across its calls. A failed hashing call ends the process, so callers have no error result to
 * handle.
 */
#include "base/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdio>
#include <cstdlib>

namespace base {

namespace {

void require(bool ok, const char* what) {
  if (ok) return;
  std::fputs(what, stderr);
  std::abort();
}

}  // namespace

Digest sha256(std::string_view data) {
  Digest d{};
  unsigned int len = 0;
  // The length check confirms that OpenSSL filled the whole array, not just that the call
  // succeeded.
  require(EVP_Digest(data.data(), data.size(), d.data(), &len, EVP_sha256(), nullptr) == 1 && len == d.size(),
          "SHA-256 failed\n");
  return d;
}

struct Sha256::State {
  // Allocation may yield null; the Sha256 constructor checks for that before it uses the context.
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  require(state_->ctx && EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr) == 1, "SHA-256 failed\n");
}

Sha256::~Sha256() = default;

void Sha256::add(std::string_view data) {
  require(EVP_DigestUpdate(state_->ctx, data.data(), data.size()) == 1, "SHA-256 failed\n");
}

Digest Sha256::finish() {
  Digest d{};
  unsigned int len = 0;
  require(EVP_DigestFinal_ex(state_->ctx, d.data(), &len) == 1 && len == d.size(), "SHA-256 failed\n");
  return d;
}

Digest hmacSha256(std::string_view key, std::string_view data) {
  Digest d{};
  unsigned int len = 0;
  static const unsigned char kEmpty = 0;
  // An empty view may hold a null pointer, so the address of a static byte is passed instead. The
  // length stays 0, so that byte does not enter the result.
  const void* k = key.empty() ? static_cast<const void*>(&kEmpty) : key.data();
  const unsigned char* p =
      data.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(data.data());
  require(HMAC(EVP_sha256(), k, static_cast<int>(key.size()), p, data.size(), d.data(), &len) != nullptr &&
              len == d.size(),
          "HMAC-SHA-256 failed\n");
  return d;
}

Sha1Digest hmacSha1(std::string_view key, std::string_view data) {
  Sha1Digest d{};
  unsigned int len = 0;
  static const unsigned char kEmpty = 0;
  const void* k = key.empty() ? static_cast<const void*>(&kEmpty) : key.data();
  const unsigned char* p =
      data.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(data.data());
  require(HMAC(EVP_sha1(), k, static_cast<int>(key.size()), p, data.size(), d.data(), &len) != nullptr &&
              len == d.size(),
          "HMAC-SHA-1 failed\n");
  return d;
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Returns early so that possibly null pointers of empty views are not handed on.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace base
