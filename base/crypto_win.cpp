/*
 * Computes SHA-256, SHA-1 and HMAC digests through Windows CNG, and compares byte strings without
 * an early exit. A hash goes through three steps: create a hash object from a cached algorithm
 * handle, feed the data in pieces, then finish into a fixed-size array. The one-shot functions
 * destroy the hash object themselves, while the incremental class leaves that to its state's
 * destructor. A failed CNG call in creating, feeding or finishing ends the process.
 */
#include "base/crypto.h"

#include <windows.h>
#include <bcrypt.h>

#include <cstdio>
#include <cstdlib>

namespace base {

namespace {

[[noreturn]] void die(const char* what) {
  std::fputs(what, stderr);
  std::abort();
}

// The CNG algorithm handles live for the process; they are safe to share between threads.
BCRYPT_ALG_HANDLE provider(bool hmac) {
  // Static initialization runs once even when several threads arrive together. Both handles are
  // opened on the first call, whichever one is asked for.
  static BCRYPT_ALG_HANDLE plain = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr, 0)))
      die("SHA-256 unavailable\n");
    return h;
  }();
  static BCRYPT_ALG_HANDLE keyed = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr,
                                                    BCRYPT_ALG_HANDLE_HMAC_FLAG)))
      die("HMAC-SHA-256 unavailable\n");
    return h;
  }();
  return hmac ? keyed : plain;
}

// Returns a hash object that the caller must destroy. The key is used just when `hmac` is set,
// since a plain provider takes no secret.
BCRYPT_HASH_HANDLE newHash(bool hmac, std::string_view key) {
  BCRYPT_HASH_HANDLE h = nullptr;
  static UCHAR empty = 0;  // an empty HMAC key still needs a pointer
  auto* k = key.empty() ? &empty : reinterpret_cast<PUCHAR>(const_cast<char*>(key.data()));
  if (!BCRYPT_SUCCESS(BCryptCreateHash(provider(hmac), &h, nullptr, 0, hmac ? k : nullptr,
                                       hmac ? static_cast<ULONG>(key.size()) : 0, 0)))
    die("SHA-256 failed\n");
  return h;
}

// Data of any length is fed in pieces that fit a ULONG.
void hashData(BCRYPT_HASH_HANDLE h, std::string_view data) {
  while (!data.empty()) {
    // The cap is 1 GiB: 0x90000000 bytes go in as 0x40000000, 0x40000000 and 0x10000000. Empty
    // data skips the loop and makes no call.
    size_t n = data.size() > 0x40000000 ? 0x40000000 : data.size();
    if (!BCRYPT_SUCCESS(BCryptHashData(h, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())),
                                       static_cast<ULONG>(n), 0)))
      die("SHA-256 failed\n");
    data.remove_prefix(n);
  }
}

// Reads the result but leaves the hash object alive, so its owner still has to destroy it.
Digest finishHash(BCRYPT_HASH_HANDLE h) {
  Digest d{};
  if (!BCRYPT_SUCCESS(BCryptFinishHash(h, d.data(), static_cast<ULONG>(d.size()), 0))) die("SHA-256 failed\n");
  return d;
}

Digest digest(bool hmac, std::string_view key, std::string_view data) {
  BCRYPT_HASH_HANDLE h = newHash(hmac, key);
  hashData(h, data);
  Digest d = finishHash(h);
  BCryptDestroyHash(h);
  return d;
}

}  // namespace

Digest sha256(std::string_view data) { return digest(false, {}, data); }

struct Sha256::State {
  // Created with the State, so the object is ready for add() as soon as the constructor returns.
  BCRYPT_HASH_HANDLE hash = newHash(false, {});
  ~State() { BCryptDestroyHash(hash); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {}
Sha256::~Sha256() = default;
void Sha256::add(std::string_view data) { hashData(state_->hash, data); }
Digest Sha256::finish() { return finishHash(state_->hash); }

namespace {

// One SHA-1 run under `alg` (plain or HMAC, then keyed by `key`).
Sha1Digest sha1Run(bool hmac, std::string_view key, std::string_view data) {
  // SHA-1 keeps its own pair of handles, because a CNG handle is tied to one algorithm and to
  // plain or HMAC use.
  static BCRYPT_ALG_HANDLE plain = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA1_ALGORITHM, nullptr, 0)))
      die("SHA-1 unavailable\n");
    return h;
  }();
  static BCRYPT_ALG_HANDLE keyed = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA1_ALGORITHM, nullptr,
                                                    BCRYPT_ALG_HANDLE_HMAC_FLAG)))
      die("HMAC-SHA-1 unavailable\n");
    return h;
  }();
  static UCHAR empty = 0;
  auto* k = key.empty() ? &empty : reinterpret_cast<PUCHAR>(const_cast<char*>(key.data()));
  BCRYPT_HASH_HANDLE h = nullptr;
  if (!BCRYPT_SUCCESS(BCryptCreateHash(hmac ? keyed : plain, &h, nullptr, 0, hmac ? k : nullptr,
                                       hmac ? static_cast<ULONG>(key.size()) : 0, 0)))
    die("SHA-1 failed\n");
  hashData(h, data);
  Sha1Digest d{};
  if (!BCRYPT_SUCCESS(BCryptFinishHash(h, d.data(), static_cast<ULONG>(d.size()), 0))) die("SHA-1 failed\n");
  BCryptDestroyHash(h);
  return d;
}

}  // namespace

Sha1Digest hmacSha1(std::string_view key, std::string_view data) {
  // Keys longer than a block are hashed first, as for HMAC-SHA-256 above
  if (key.size() > 64) {
    // The 64 limit is the block size in bytes. The digest needs a named variable, because
    // digestBytes() returns a view into it that must stay valid during the second run.
    Sha1Digest k = sha1Run(false, {}, key);
    return sha1Run(true, digestBytes(k), data);
  }
  return sha1Run(true, key, data);
}

Digest hmacSha256(std::string_view key, std::string_view data) {
  // HMAC keys longer than a block are hashed first, as the HMAC definition says
  if (key.size() > 64) {
    // A 100-byte key becomes its 32-byte digest, while a key of exactly 64 bytes is used as it is.
    Digest k = sha256(key);
    return digest(true, digestBytes(k), data);
  }
  return digest(true, key, data);
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Differences are gathered with OR over the full length, so the loop's work does not depend on
  // where the first mismatch lies. Volatile keeps the compiler from shortening the loop.
  volatile unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); i++)
    diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace base
