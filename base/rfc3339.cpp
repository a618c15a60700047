/*
 * Converts between nanosecond time points and RFC 3339 text. Formatting splits the count into
 * whole seconds and a fraction, then writes the local calendar fields with their offset. Parsing
 * goes the other way: it checks the fixed positions first, then the fraction and zone, and yields
 * nullopt on malformed text, while well-formed times beyond the clock's range are clamped.
 */
#include "base/rfc3339.h"

#include <ctime>
#include <type_traits>

#include "base/local_time.h"

namespace base {

namespace {

using namespace std::chrono;

// Reads exactly `n` ASCII digits, with no sign or space accepted. `out` is written only on
// success.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; i++) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

// Digits are filled in from the right with leading zeros, so 7 at width 2 gives "07"; digits
// beyond `width` are dropped.
void put(std::string& out, int v, int width) {
  char buf[16];
  int len = 0;
  for (int i = 0; i < width; i++) {
    buf[width - 1 - i] = static_cast<char>('0' + v % 10);
    v /= 10;
    len++;
  }
  out.append(buf, static_cast<size_t>(len));
}

}  // namespace

std::string formatRFC3339(TimePoint t) {
  // Whole seconds and the fraction by integer division: the clock's first instant has no
  // whole-second floor it can hold.
  static_assert(std::is_same_v<Duration, nanoseconds>);
  int64_t ns = t.time_since_epoch().count();
  int64_t secs = ns / 1000000000, frac = ns % 1000000000;
  // Division truncates toward zero, so a time before 1970 leaves a negative fraction: -1 ns
  // becomes second -1 plus 999999999 ns.
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  long offset = 0;
  std::tm tm = localTime(tt, &offset);

  std::string out;
  out.reserve(40);
  put(out, tm.tm_year + 1900, 4);
  out.push_back('-');
  put(out, tm.tm_mon + 1, 2);
  out.push_back('-');
  put(out, tm.tm_mday, 2);
  out.push_back('T');
  put(out, tm.tm_hour, 2);
  out.push_back(':');
  put(out, tm.tm_min, 2);
  out.push_back(':');
  put(out, tm.tm_sec, 2);
  if (frac > 0) {
    std::string f;
    put(f, static_cast<int>(frac), 9);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out.push_back('.');
    out.append(f);
  }
  if (offset == 0) {
    out.push_back('Z');
  } else {
    out.push_back(offset < 0 ? '-' : '+');
    // The sign is already written, so the parts come from the magnitude: -12600 gives 3 and 30,
    // written "-03:30".
    long a = offset < 0 ? -offset : offset;
    put(out, static_cast<int>(a / 3600), 2);
    out.push_back(':');
    put(out, static_cast<int>((a / 60) % 60), 2);
  }
  return out;
}

std::optional<TimePoint> parseRFC3339(std::string_view s) {
  int year, month, day, hour, minute, second;
  // The length test comes before the direct indexing: 19 characters reach the end of the seconds
  // and at least one more must name the zone.
  if (!digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, month) ||
      s[7] != '-' || !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') ||
      !digits(s, 11, 2, hour) || s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' ||
      !digits(s, 17, 2, second))
    return std::nullopt;
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    pos++;
    size_t start = pos;
    int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are consumed but ignored, so extra precision is truncated, not
      // refused. ".5" adds 5 * 100000000 ns.
      if (pos - start < 9) {
        nanos += (s[pos] - '0') * scale;
        scale /= 10;
      }
      pos++;
    }
    if (pos == start) return std::nullopt;
  }
  if (pos >= s.size()) return std::nullopt;
  int offsetSeconds = 0;
  if ((s[pos] == 'Z' || s[pos] == 'z') && pos + 1 == s.size()) {
    offsetSeconds = 0;
  } else if ((s[pos] == '+' || s[pos] == '-') && pos + 6 == s.size() && s[pos + 3] == ':') {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || !digits(s, pos + 4, 2, om) || oh > 23 || om > 59)
      return std::nullopt;
    offsetSeconds = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  if (month < 1 || month > 12 || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                     std::chrono::day{static_cast<unsigned>(day)}};
  if (!ymd.ok()) return std::nullopt;
  // The offset is subtracted to reach UTC: 10:00 at +03:00 is 07:00Z.
  auto tp = sys_days{ymd} + hours{hour} + minutes{minute} + seconds{second} -
            seconds{offsetSeconds};
  // A time point holds nanoseconds in 64 bits (years 1677 to 2262); times outside that
  // range become its first or last instant.
  static_assert(std::is_same_v<Duration, nanoseconds>);
  constexpr int64_t kNano = 1000000000;
  const int64_t secs = tp.time_since_epoch().count();
  int64_t ns = 0;
  // Before 1970 the multiplication starts one second later and the remainder is subtracted,
  // because the earliest instant would overflow otherwise: second -9223372037 with 145224192 ns
  // fits in 64 bits, but -9223372037 * 1000000000 alone does not.
  const bool over = secs < 0 && nanos > 0
                        ? __builtin_mul_overflow(secs + 1, kNano, &ns) || __builtin_add_overflow(ns, nanos - kNano, &ns)
                        : __builtin_mul_overflow(secs, kNano, &ns) || __builtin_add_overflow(ns, nanos, &ns);
  if (over) return secs < 0 ? TimePoint::min() : TimePoint::max();
  return TimePoint(Duration(ns));
}

}  // namespace base
