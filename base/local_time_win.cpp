/*
 * Converts times to calendar fields on Windows. UTC is worked out by day arithmetic alone; local
 * time asks the C runtime first and falls back to that arithmetic when refused. The zone offset
 * comes from reading the local fields back as if they were UTC.
 */
#include "base/local_time.h"

#include <cstdint>

namespace base {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (month 1-12).
int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Years start in March here, so a leap day comes last in its year and shifts no month.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Calendar fields of a UTC time, for any year (the C runtime converts only 1970 to 3000).
std::tm civilUTC(int64_t t) {
  // Rounds down, so secs stays within 0 to 86399: t = -1 gives day -1 and 23:59:59.
  int64_t days = t >= 0 ? t / 86400 : -((-t + 86399) / 86400);
  int64_t secs = t - days * 86400;
  std::tm tm{};
  tm.tm_hour = static_cast<int>(secs / 3600);
  tm.tm_min = static_cast<int>(secs / 60 % 60);
  tm.tm_sec = static_cast<int>(secs % 60);
  // Day 0 was a Thursday, 4. Before day -4 the remainder is zero or negative, hence the 6 added:
  // day -5 gives Saturday.
  tm.tm_wday = static_cast<int>(days >= -4 ? (days + 4) % 7 : (days + 5) % 7 + 6);
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  const int64_t y = yoe + era * 400 + (m <= 2);
  tm.tm_year = static_cast<int>(y - 1900);
  tm.tm_mon = static_cast<int>(m - 1);
  tm.tm_mday = static_cast<int>(d);
  tm.tm_yday = static_cast<int>(daysFromCivil(y, m, d) - daysFromCivil(y, 1, 1));
  return tm;
}

}  // namespace

std::tm localTime(std::time_t t, long* utcOffsetSeconds) {
  std::tm tm{};
  if (localtime_s(&tm, &t) != 0) {
    // outside what the C runtime converts: UTC
    if (utcOffsetSeconds) *utcOffsetSeconds = 0;
    return civilUTC(t);
  }
  if (utcOffsetSeconds) {
    // Two hours east of UTC, this sum lies 7200 seconds after t.
    int64_t asUTC = daysFromCivil(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday) * 86400 +
                    tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
    *utcOffsetSeconds = static_cast<long>(asUTC - static_cast<int64_t>(t));
  }
  return tm;
}

std::tm utcTime(std::time_t t) { return civilUTC(t); }

}  // namespace base
