#pragma once
// A cancellation signal with an optional deadline. Derived contexts end when their parent
// ends, when they are cancelled themselves, or when their own deadline passes.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace base {

class Context : public std::enable_shared_from_this<Context> {
 public:
  using Clock = std::chrono::steady_clock;

  // A root context that ends only when cancelled.
  static std::shared_ptr<Context> background();

  // A child that also ends `timeout` from now.
  std::shared_ptr<Context> withTimeout(Clock::duration timeout);
  // A child that ends when cancelled (or with this context).
  std::shared_ptr<Context> withCancel();

  // Ends this context and every context derived from it; calling it again is harmless.
  void cancel();

  bool done() const;
  // Why the context ended: "context canceled" or "context deadline exceeded"; empty while live.
  std::string err() const;
  // The earliest deadline along the chain, or Clock::time_point::max().
  Clock::time_point deadline() const;

  // Waits until the context ends or `d` has passed; true when it ended.
  bool waitFor(Clock::duration d) const;

  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  Context() = default;

 private:
  std::shared_ptr<Context> derive(Clock::time_point deadline);

  std::shared_ptr<Context> parent_;                 // null for a root
  Clock::time_point deadline_ = Clock::time_point::max();
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool cancelled_ = false;                          // guarded by mu_
  std::vector<std::weak_ptr<Context>> children_;    // guarded by mu_
};

}  // namespace base
