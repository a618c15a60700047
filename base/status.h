#pragma once
// A failure as a value: ok, or an error text. Never thrown across layers.
#include <string>
#include <utility>

namespace base {

class Status {
 public:
  Status() = default;  // ok
  static Status OK() { return Status(); }
  static Status Error(std::string message) { return Status(std::move(message), true); }

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::string& message() const { return message_; }

 private:
  Status(std::string message, bool failed) : message_(std::move(message)), failed_(failed) {}
  std::string message_;  // error text; empty when ok
  bool failed_ = false;
};

}  // namespace base
