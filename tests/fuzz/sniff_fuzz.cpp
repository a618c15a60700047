// Content-type sniffing: always a type, and only the first 512 bytes count.
#include "fuzz/fuzz.h"
#include "server/http/sniff.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz::text(data, size);
  std::string type = http::sniffContentType(in);
  FUZZ_CHECK(!type.empty());
  if (in.size() > 512) FUZZ_CHECK(http::sniffContentType(in.substr(0, 512)) == type);
  return 0;
}
