/*
 * Carries cancellation and deadlines down a tree of contexts. A child holds its parent strongly
 * and the parent holds children weakly, so there is no ownership cycle. Deadlines are fixed when a
 * child is derived, and expiry is found by comparing with the clock, while cancel() walks the
 * children.
 */
#include "base/context.h"

#include <algorithm>

namespace base {

std::shared_ptr<Context> Context::background() { return std::make_shared<Context>(); }

std::shared_ptr<Context> Context::derive(Clock::time_point deadline) {
  auto child = std::make_shared<Context>();
  child->parent_ = shared_from_this();
  child->deadline_ = std::min(deadline, this->deadline());
  bool parentCancelled;
  {
    // Checking the flag and registering under one lock closes a race: a concurrent cancel() either
    // finds the child in the list or is seen here.
    std::lock_guard lock(mu_);
    parentCancelled = cancelled_;
    if (!parentCancelled) {
      std::erase_if(children_, [](const std::weak_ptr<Context>& w) { return w.expired(); });
      children_.push_back(child);
    }
  }
  if (parentCancelled || (parent_ && done())) child->cancel();
  return child;
}

std::shared_ptr<Context> Context::withTimeout(Clock::duration timeout) {
  return derive(Clock::now() + timeout);
}

std::shared_ptr<Context> Context::withCancel() { return derive(Clock::time_point::max()); }

void Context::cancel() {
  std::vector<std::weak_ptr<Context>> children;
  {
    std::lock_guard lock(mu_);
    if (cancelled_) return;
    cancelled_ = true;
    // The list is taken out so that children are cancelled without holding this mutex.
    children.swap(children_);
  }
  cv_.notify_all();
  for (auto& w : children)
    if (auto c = w.lock()) c->cancel();
}

bool Context::done() const {
  {
    std::lock_guard lock(mu_);
    if (cancelled_) return true;
  }
  return Clock::now() >= deadline_;
}

std::string Context::err() const {
  {
    std::lock_guard lock(mu_);
    if (cancelled_) {
      // A cancellation that came from a parent's deadline reads as that deadline.
      if (Clock::now() >= deadline_) return "context deadline exceeded";
      return "context canceled";
    }
  }
  if (Clock::now() >= deadline_) return "context deadline exceeded";
  return "";
}

Context::Clock::time_point Context::deadline() const { return deadline_; }

bool Context::waitFor(Clock::duration d) const {
  auto until = std::min(Clock::now() + d, deadline_);
  std::unique_lock lock(mu_);
  // The predicate absorbs spurious wakeups and catches a cancellation made before the wait began.
  cv_.wait_until(lock, until, [&] { return cancelled_; });
  if (cancelled_) return true;
  return Clock::now() >= deadline_;
}

}  // namespace base
