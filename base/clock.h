#pragma once
// Injectable time source, so tests move time instead of sleeping.
#include <chrono>
#include <cstdint>
#include <mutex>

namespace base {

using TimePoint = std::chrono::system_clock::time_point;
using Duration = std::chrono::system_clock::duration;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
};

// The real wall clock. The returned object lives for the whole process.
Clock& systemClock();

// A clock that only moves when told to; safe to use from several threads.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(TimePoint start) : now_(start) {}
  ManualClock();  // starts at 2026-01-01T12:00:00Z
  TimePoint now() const override;
  void advance(Duration d);
  void set(TimePoint t);

 private:
  mutable std::mutex mu_;
  TimePoint now_;  // guarded by mu_
};

int64_t unixMillis(TimePoint t);
int64_t unixSeconds(TimePoint t);
TimePoint fromUnixMillis(int64_t ms);

}  // namespace base
