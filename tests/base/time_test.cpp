/*
 * Checks RFC 3339 formatting and parsing against known instants, and the clock helpers that
 * convert time points to Unix seconds and milliseconds. Formatting uses the process time zone, so
 * those tests set TZ through a scoped guard and compare the offset it yields. Parsed text carries
 * its own offset, and round trips join both directions.
 */
#include "base/clock.h"
#include "base/rfc3339.h"

#include <gtest/gtest.h>

#include "tests/support/system.h"

#include <cstdlib>
#include <ctime>

namespace {

using namespace std::chrono;

// Sets TZ for one scope and puts back the earlier state, including the case where it was unset.
// The setting is process-wide, so guards must nest and must not overlap across threads.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* tz) {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    // Copied before the zone changes, because altering the environment can invalidate the pointer
    // getenv returned.
    if (had_) old_ = old;
    support::setTimeZone(tz);
  }
  ~ZoneGuard() {
    support::restoreTimeZone(old_, had_);
  }

 private:
  bool had_ = false;
  std::string old_;
};

base::TimePoint at(int64_t secs, int64_t nanos) {
  return base::TimePoint(duration_cast<base::Duration>(seconds(secs) + nanoseconds(nanos)));
}

TEST(RFC3339, FormatsLocalOffsetAndTrimsFraction) {
  const int64_t t0 = 1797324681;  // 2026-12-15T08:51:21Z
  {
    ZoneGuard z("UTC");
    EXPECT_EQ(base::formatRFC3339(at(t0, 0)), "2026-12-15T08:51:21Z");
    EXPECT_EQ(base::formatRFC3339(at(t0, 120000000)), "2026-12-15T08:51:21.12Z");
    EXPECT_EQ(base::formatRFC3339(at(t0, 123456789)), "2026-12-15T08:51:21.123456789Z");
    EXPECT_EQ(base::formatRFC3339(at(t0, 1)), "2026-12-15T08:51:21.000000001Z");
  }
  {
    // POSIX TZ offsets count hours west of UTC, so 3 here means -03:00 and 08:51 becomes 05:51;
    // the name in angle brackets has no effect on the offset.
    ZoneGuard z("<-03>3");
    EXPECT_EQ(base::formatRFC3339(at(t0, 500000000)), "2026-12-15T05:51:21.5-03:00");
  }
  {
    ZoneGuard z("<+0530>-5:30");
    EXPECT_EQ(base::formatRFC3339(at(t0, 0)), "2026-12-15T14:21:21+05:30");
  }
}

TEST(RFC3339, ParsesAndRoundTrips) {
  const int64_t t0 = 1797324681;
  struct Case {
    const char* text;
    base::TimePoint want;
  };
  const Case cases[] = {
      {"2026-12-15T08:51:21Z", at(t0, 0)},
      {"2026-12-15T08:51:21.5Z", at(t0, 500000000)},
      {"2026-12-15T05:51:21.123456789-03:00", at(t0, 123456789)},
      {"2026-12-15T14:21:21+05:30", at(t0, 0)},
      {"1970-01-01T00:00:00Z", at(0, 0)},
  };
  for (const auto& c : cases) {
    auto got = base::parseRFC3339(c.text);
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(*got, c.want) << c.text;
  }
  // In order: empty, no time, no offset, month 13, February 30, a point without digits, a space
  // instead of T, an offset without a colon, and a trailing character.
  for (const char* bad : {"", "2026-12-15", "2026-12-15T08:51:21", "2026-13-15T08:51:21Z",
                          "2026-02-30T08:51:21Z", "2026-12-15T08:51:21.Z", "2026-12-15 08:51:21Z",
                          "2026-12-15T08:51:21+0300", "2026-12-15T08:51:21Zx"}) {
    EXPECT_FALSE(base::parseRFC3339(bad)) << bad;
  }
  for (const char* tz : {"UTC", "<-03>3", "<+0530>-5:30"}) {
    ZoneGuard z(tz);
    for (int64_t nanos : {0, 1, 100, 999999999}) {
      auto t = at(t0, nanos);
      auto back = base::parseRFC3339(base::formatRFC3339(t));
      ASSERT_TRUE(back);
      EXPECT_EQ(*back, t) << tz << " " << nanos;
    }
  }
}

// A time point counts nanoseconds in 64 bits: dates beyond its years (1677-2262), such as
// the zero date "0001-01-01T00:00:00Z", become its first or last instant instead of
// overflowing; the edges themselves still read back exactly.
TEST(RFC3339, DatesOutsideTheClockRangeClamp) {
  // The first instant is -2^63 ns from 1970, which is 1677-09-21T00:12:43.145224192Z. The rows
  // step one nanosecond around it: ...191 clamps, ...192 is exact and ...193 must give first + 1
  // ns.
  const base::TimePoint first = base::TimePoint::min(), last = base::TimePoint::max();
  const struct {
    const char* text;
    base::TimePoint want;
  } cases[] = {
      {"0001-01-01T00:00:00Z", first},
      {"1485-01-01T00:00:00+14:00", first},
      {"1677-09-21T00:12:43.145224191Z", first},
      {"1677-09-21T00:12:43.145224192Z", first},
      {"1677-09-21T00:12:43.145224193Z", first + std::chrono::nanoseconds(1)},
      {"2262-04-11T23:47:16.854775807Z", last},
      {"2262-04-11T23:47:16.854775808Z", last},
      {"9999-12-31T23:59:59.999999999-23:59", last},
  };
  for (const auto& c : cases) {
    auto got = base::parseRFC3339(c.text);
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(*got, c.want) << c.text;
  }
  ZoneGuard z("UTC");
  for (base::TimePoint t : {first, last}) {
    auto back = base::parseRFC3339(base::formatRFC3339(t));
    ASSERT_TRUE(back) << base::formatRFC3339(t);
    EXPECT_EQ(*back, t) << base::formatRFC3339(t);
  }
}

TEST(Clock, ManualClockMovesOnlyWhenTold) {
  base::ManualClock c;
  EXPECT_EQ(base::unixSeconds(c.now()), 1767268800);  // 2026-01-01T12:00:00Z
  c.advance(seconds(35));
  EXPECT_EQ(base::unixMillis(c.now()), 1767268835000);
  c.set(base::fromUnixMillis(1500));
  EXPECT_EQ(base::unixMillis(c.now()), 1500);
  // Truncating division would turn -1 ms into second 0; flooring gives -1.
  EXPECT_EQ(base::unixSeconds(base::fromUnixMillis(-1)), -1);  // floors, like Unix()
  auto real = base::systemClock().now();
  EXPECT_GT(base::unixSeconds(real), 1767225600);
}

}  // namespace
