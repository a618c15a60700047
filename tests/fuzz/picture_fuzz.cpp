// PNG and JPEG acceptance of uploaded pictures (the cover's byte cap, the larger one).
#include "fuzz/fuzz.h"
#include "server/profiles/profile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz::text(data, size);
  bool cover = profiles::validPicture(in, profiles::kCoverBytes);
  bool icon = profiles::validPicture(in, profiles::kIconBytes);
  FUZZ_CHECK(!icon || cover);
  return 0;
}
