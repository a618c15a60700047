#include "base/local_time.h"

#include <cstdint>

namespace base {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (month 1-12).
int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

}  // namespace

std::tm localTime(std::time_t t, long* utcOffsetSeconds) {
  std::tm tm{};
  if (localtime_s(&tm, &t) != 0) {
    // outside what the C runtime converts: UTC
    gmtime_s(&tm, &t);
    if (utcOffsetSeconds) *utcOffsetSeconds = 0;
    return tm;
  }
  if (utcOffsetSeconds) {
    int64_t asUTC = daysFromCivil(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday) * 86400 +
                    tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
    *utcOffsetSeconds = static_cast<long>(asUTC - static_cast<int64_t>(t));
  }
  return tm;
}

std::tm utcTime(std::time_t t) {
  std::tm tm{};
  gmtime_s(&tm, &t);
  return tm;
}

}  // namespace base
