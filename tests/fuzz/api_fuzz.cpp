// The /api body decoder with the cap the route uses.
#include "fuzz/fuzz.h"
#include "server/rooms/model.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  rooms::Input in;
  if (rooms::decodeInput(fuzz::text(data, size), 65536, in)) {
    std::optional<base::json::value> d = base::parseFirst(in.Data);
    FUZZ_CHECK(d.has_value());
  }
  return 0;
}
