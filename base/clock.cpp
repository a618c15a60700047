/*
 * Supplies the current time through one interface, backed either by the real system clock or by a
 * mutex-guarded value that moves on request, and converts time points to and from Unix counts.
 */
#include "base/clock.h"

namespace base {

namespace {

class SystemClock final : public Clock {
 public:
  TimePoint now() const override { return std::chrono::system_clock::now(); }
};

}  // namespace

Clock& systemClock() {
  static SystemClock* clock = new SystemClock();  // never destroyed: usable during exit
  return *clock;
}

ManualClock::ManualClock() : now_(std::chrono::sys_days{std::chrono::year{2026} / 1 / 1} + std::chrono::hours{12}) {}

TimePoint ManualClock::now() const {
  std::lock_guard<std::mutex> lock(mu_);
  return now_;
}

void ManualClock::advance(Duration d) {
  std::lock_guard<std::mutex> lock(mu_);
  now_ += d;
}

void ManualClock::set(TimePoint t) {
  std::lock_guard<std::mutex> lock(mu_);
  now_ = t;
}

// Floor rounds toward minus infinity, so times before 1970 stay in order: -1.5 ms becomes -2,
// where a plain cast would give -1.
int64_t unixMillis(TimePoint t) {
  return std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

int64_t unixSeconds(TimePoint t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

TimePoint fromUnixMillis(int64_t ms) {
  return TimePoint(std::chrono::duration_cast<Duration>(std::chrono::milliseconds(ms)));
}

}  // namespace base
