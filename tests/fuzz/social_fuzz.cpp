// The /social body decoder.
#include "fuzz/fuzz.h"
#include "server/social/social_api.h"

// Feeds raw bytes to the decoder and ignores its outcome; only a crash fails.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  social::socialInput in;
  social::decodeSocialInput(std::string(fuzz::text(data, size)), in);
  return 0;
}
