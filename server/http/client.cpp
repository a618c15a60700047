/*
 * Holds a deadline and a cancel flag; copies share the flag through a shared_ptr, so cancelling
 * one cancels them all.
 */
#include "server/http/client.h"

namespace http {

ClientContext::ClientContext() : cancelled_(std::make_shared<std::atomic<bool>>(false)) {}

ClientContext ClientContext::withDeadline(SteadyTime deadline) const {
  ClientContext c = *this;
  // A deadline can only move earlier: asking for a later one keeps that of the parent.
  if (!c.deadline_ || deadline < *c.deadline_) c.deadline_ = deadline;
  return c;
}

ClientContext ClientContext::withTimeout(std::chrono::milliseconds timeout) const {
  return withDeadline(std::chrono::steady_clock::now() + timeout);
}

void ClientContext::cancel() const { cancelled_->store(true); }
bool ClientContext::cancelled() const { return cancelled_->load(); }

bool ClientContext::done() const {
  return cancelled() || (deadline_ && std::chrono::steady_clock::now() >= *deadline_);
}

}  // namespace http
