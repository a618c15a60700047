// The rooms file reader: what it accepts writes out and reads back to the same bytes.
#include "fuzz/fuzz.h"
#include "server/rooms/model.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  rooms::Rooms all;
  if (!rooms::decodeRooms(fuzz::text(data, size), all).ok()) return 0;
  std::string written = rooms::encodeRooms(all);
  rooms::Rooms again;
  FUZZ_CHECK(rooms::decodeRooms(written, again).ok());
  FUZZ_CHECK(rooms::encodeRooms(again) == written);
  return 0;
}
