/*
 * Calendar conversion by the reentrant C calls, which fill the caller's tm instead of shared
 * storage.
 */
#include "base/local_time.h"

namespace base {

std::tm localTime(std::time_t t, long* utcOffsetSeconds) {
  std::tm tm{};
  localtime_r(&t, &tm);
  if (utcOffsetSeconds) *utcOffsetSeconds = tm.tm_gmtoff;
  return tm;
}

std::tm utcTime(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  return tm;
}

}  // namespace base
