/*
 * Tasks pass through one first-in, first-out queue under mu_; detached workers take them out and
 * run them with the lock released. Detached threads cannot be joined, so each is counted in
 * threads_ before it starts and counts itself out in leaveLocked(), and stop() waits for zero.
 * submit() wakes a worker through cv_ and, when queued tasks outnumber idle workers, the
 * supervisor through backlog_.
 */
#include "server/http/worker_pool.h"

#include <thread>

namespace http {

WorkerPool::WorkerPool(int base, int max) : base_(base < 1 ? 1 : base), max_(max < base_ ? base_ : max) {
  std::lock_guard<std::mutex> lock(mu_);
  for (int i = 0; i < base_; i++) spawnLocked();
  threads_++;  // the supervisor counts as a thread for stop()
  std::thread([this] { supervise(); }).detach();
}

WorkerPool::~WorkerPool() { stop(); }

void WorkerPool::submit(std::function<void()> task) {
  bool wake, backlog;
  {
    std::lock_guard<std::mutex> lock(mu_);
    tasks_.push_back({std::move(task), Clock::now()});
    wake = idle_ > 0;
    backlog = idle_ < tasks_.size();
  }
  if (wake) cv_.notify_one();
  if (backlog) backlog_.notify_one();
}

void WorkerPool::stop() {
  std::unique_lock<std::mutex> lock(mu_);
  stopping_ = true;
  cv_.notify_all();
  backlog_.notify_all();
  gone_.wait(lock, [this] { return threads_ == 0; });
}

void WorkerPool::spawnLocked() {
  threads_++;
  std::thread([this] { work(); }).detach();
}

void WorkerPool::work() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    while (tasks_.empty() && !stopping_) {
      idle_++;
      bool woke = cv_.wait_for(lock, std::chrono::seconds(30), [this] { return stopping_ || !tasks_.empty(); });
      idle_--;
      if (!woke && workers() > base_) return leaveLocked();
    }
    if (tasks_.empty()) return leaveLocked();  // stopping and drained
    std::function<void()> task = std::move(tasks_.front().run);
    tasks_.pop_front();
    // The iterator stays valid while other workers insert and erase, so each worker removes
    // exactly its own entry even when start times are equal.
    auto running = running_.insert(Clock::now());
    lock.unlock();
    task();
    task = nullptr;  // release what the task holds before waiting again
    lock.lock();
    running_.erase(running);
  }
}

void WorkerPool::supervise() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopping_) {
    backlog_.wait(lock, [this] { return stopping_ || idle_ < tasks_.size(); });
    if (stopping_) break;
    // A lasting backlog makes the wait above return at once; this pause releases mu_ so that a
    // woken worker can take the task first.
    backlog_.wait_for(lock, std::chrono::milliseconds(2));
    auto now = Clock::now();
    // rbegin() is the latest start, so tasks begun 50 ms and 4 ms ago add no thread.
    if (!stopping_ && !tasks_.empty() && idle_ < tasks_.size() && workers() < max_ &&
        now - tasks_.front().queued >= std::chrono::milliseconds(1) &&
        (running_.empty() || now - *running_.rbegin() >= std::chrono::milliseconds(10)))
      spawnLocked();
  }
  leaveLocked();
}

void WorkerPool::leaveLocked() {
  threads_--;
  if (threads_ == 0) gone_.notify_all();
}

}  // namespace http
