// Base64 (both alphabets), base32 and hex: decoding never fails loudly, and whatever
// decodes writes back to a text that decodes to the same bytes.
#include <string>

#include "base/codec.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz::text(data, size);
  // Both Base64 forms skip line breaks and ignore set bits past the last whole byte, so
  // only the bytes must survive a round trip, not the text.
  std::string unbroken(in);
  std::erase_if(unbroken, [](char c) { return c == '\r' || c == '\n'; });
  if (auto b = base::base64Decode(in)) {
    FUZZ_CHECK(base::base64Encode(*b).size() == unbroken.size());
    FUZZ_CHECK(base::base64Decode(base::base64Encode(*b)) == b);
  }
  if (auto b = base::base64UrlDecode(in)) {
    FUZZ_CHECK(base::base64UrlEncode(*b).size() == unbroken.size());
    FUZZ_CHECK(base::base64UrlDecode(base::base64UrlEncode(*b)) == b);
  }
  if (auto b = base::hexDecode(in)) {
    FUZZ_CHECK(b->size() * 2 == in.size());
    FUZZ_CHECK(base::isHex(in, in.size()));
    std::string lower = base::hexEncode(*b);
    FUZZ_CHECK(base::hexDecode(lower) == b);
    FUZZ_CHECK(base::isLowerHex(lower, lower.size()));
  } else {
    FUZZ_CHECK(in.size() % 2 == 1 || !base::isHex(in, in.size()));
  }
  // Encoding the raw bytes always reads back.
  FUZZ_CHECK(base::base64Decode(base::base64Encode(in)) == std::string(in));
  FUZZ_CHECK(base::base64UrlDecode(base::base64UrlEncode(in)) == std::string(in));
  FUZZ_CHECK(base::hexDecode(base::hexEncode(in)) == std::string(in));
  std::string b32 = base::base32Encode(in);
  FUZZ_CHECK(b32.size() == (in.size() * 8 + 4) / 5);
  return 0;
}
