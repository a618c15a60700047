#pragma once
// A small bounded queue between the capture thread and the window thread.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "base/context.h"

namespace desktop {

template <typename T>
class channel {
 public:
  explicit channel(size_t capacity) : capacity_(capacity) {}

  // False (nothing stored) when full.
  bool tryPut(T item) {
    {
      std::lock_guard lock(mu_);
      if (items_.size() >= capacity_) return false;
      items_.push_back(std::move(item));
    }
    cv_.notify_all();
    return true;
  }
  // Waits while full.
  void put(T item) {
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return items_.size() < capacity_; });
      items_.push_back(std::move(item));
    }
    cv_.notify_all();
  }
  std::optional<T> tryTake() {
    std::optional<T> out;
    {
      std::lock_guard lock(mu_);
      if (items_.empty()) return out;
      out = std::move(items_.front());
      items_.pop_front();
    }
    cv_.notify_all();
    return out;
  }
  // Waits for an item or for `ctx` to end (then nullopt).
  std::optional<T> take(const base::Context& ctx) {
    std::optional<T> out;
    {
      std::unique_lock lock(mu_);
      while (items_.empty()) {
        if (ctx.done()) return out;
        cv_.wait_for(lock, std::chrono::milliseconds(10));
      }
      out = std::move(items_.front());
      items_.pop_front();
    }
    cv_.notify_all();
    return out;
  }

 private:
  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;  // guarded by mu_
};

struct ackItem {};
using ackQueue = channel<ackItem>;

}  // namespace desktop
