#pragma once
// The threads that run handlers, so that a blocking handler never holds an io thread.
// `base` threads live as long as the pool. When work waits with no thread free and every
// busy thread has been on its task for 10 ms or more (handlers blocked on a lock or on
// another server, not merely a full CPU), a supervisor adds a thread, up to `max`; extra
// threads leave after 30 s without work. So requests that do not need a busy lock never
// queue behind it, and a steady or saturating load runs on the base threads.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <set>

namespace http {

class WorkerPool {
 public:
  WorkerPool(int base, int max);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void submit(std::function<void()> task);
  // Runs the queued tasks, then waits for every thread to leave.
  void stop();

 private:
  using Clock = std::chrono::steady_clock;
  struct Task {
    std::function<void()> run;
    Clock::time_point queued;
  };

  void spawnLocked();
  void work();
  void supervise();
  int workers() const { return threads_ - 1; }  // without the supervisor
  void leaveLocked();

  const int base_;
  const int max_;
  std::mutex mu_;
  std::condition_variable cv_;       // work arrived or stopping
  std::condition_variable backlog_;  // work waits with no idle thread
  std::condition_variable gone_;     // a thread left
  std::deque<Task> tasks_;           // guarded by mu_
  std::multiset<Clock::time_point> running_;  // start times of running tasks; guarded by mu_
  size_t idle_ = 0;                  // threads waiting for work; guarded by mu_
  int threads_ = 0;                  // workers and the supervisor; guarded by mu_
  bool stopping_ = false;            // guarded by mu_
};

}  // namespace http
