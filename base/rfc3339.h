#pragma once
// RFC 3339 date-times as written in the sessions and privacy files:
// fractional seconds with trailing zeros dropped, and the local zone offset ("Z" for UTC).
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"

namespace base {

std::string formatRFC3339(TimePoint t);          // e.g. "2026-12-15T08:31:21.123456789-03:00"
std::optional<TimePoint> parseRFC3339(std::string_view text);  // accepts any offset, optional fraction

}  // namespace base
