/*
 * Fills the buffer from the system's preferred generator, in pieces of at most 1 GiB because the
 * length is a ULONG; a failure aborts the process.
 */
#include "base/random.h"

#include <windows.h>
#include <bcrypt.h>

#include <cstdio>
#include <cstdlib>

namespace base {

void randomBytes(uint8_t* out, size_t n) {
  while (n > 0) {
    ULONG chunk = n > (1u << 30) ? (1u << 30) : static_cast<ULONG>(n);
    if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, out, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
      std::fputs("secure random source failed\n", stderr);
      std::abort();
    }
    out += chunk;
    n -= chunk;
  }
}

}  // namespace base
