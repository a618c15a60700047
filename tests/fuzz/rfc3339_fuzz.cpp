// RFC 3339 date-times: what parses formats to a text that parses to the same instant.
#include "base/rfc3339.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::optional<base::TimePoint> t = base::parseRFC3339(fuzz::text(data, size));
  if (!t) return 0;
  std::string written = base::formatRFC3339(*t);
  std::optional<base::TimePoint> back = base::parseRFC3339(written);
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(*back == *t);
  return 0;
}
