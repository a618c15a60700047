#pragma once
// Calendar fields of a time, in the local zone or in UTC (thread-safe forms of
// localtime/gmtime: localtime_r on POSIX, localtime_s on Windows).
#include <ctime>

namespace base {

// Local calendar time; `utcOffsetSeconds` (east of UTC) is set when given.
std::tm localTime(std::time_t t, long* utcOffsetSeconds = nullptr);

std::tm utcTime(std::time_t t);

}  // namespace base
