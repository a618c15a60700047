/*
 * Fills the buffer from OpenSSL in pieces of at most 1 GiB, since RAND_bytes takes an int; a
 * failure aborts the process.
 */
#include "base/random.h"

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>

namespace base {

void randomBytes(uint8_t* out, size_t n) {
  while (n > 0) {
    int chunk = n > (1u << 30) ? (1 << 30) : static_cast<int>(n);
    if (RAND_bytes(out, chunk) != 1) {
      std::fputs("secure random source failed\n", stderr);
      std::abort();
    }
    out += chunk;
    n -= static_cast<size_t>(chunk);
  }
}

}  // namespace base
