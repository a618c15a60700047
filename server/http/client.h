#pragma once
// Outgoing HTTP(S): libcurl on POSIX (client_posix.cpp), WinHTTP on Windows
// (client_win.cpp). One request at a time per call, redirects never followed, bounded by a
// cancellable context with an optional deadline, response body capped or streamed. Safe to
// call from several threads at once.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/status.h"
#include "server/http/headers.h"

namespace http {

// Cancellation plus deadline of outgoing requests. Copies and children share one
// cancel flag (cancelling either cancels both); withTimeout/withDeadline give a child
// whose deadline is the earlier of its own and the parent's.
class ClientContext {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;

  ClientContext();  // never cancelled by itself, no deadline

  ClientContext withDeadline(SteadyTime deadline) const;
  ClientContext withTimeout(std::chrono::milliseconds timeout) const;

  // Cancels this context, its copies, its children and its parent.
  void cancel() const;
  bool cancelled() const;
  const std::optional<SteadyTime>& deadline() const { return deadline_; }
  // Cancelled, or the deadline has passed.
  bool done() const;

 private:
  std::shared_ptr<std::atomic<bool>> cancelled_;  // shared with copies and children
  std::optional<SteadyTime> deadline_;
};

struct ClientRequest {
  std::string method = "GET";
  std::string url;  // http:// or https:// only
  Headers headers;
  std::string body;  // sent when non-empty or for POST/PUT
  // Largest body kept in ClientResponse::body; a longer answer fails the request.
  size_t maxBodyBytes = 1 << 20;
  // When set, body bytes are handed here instead of being kept (maxBodyBytes still
  // bounds the total). Returning false aborts the transfer with an error.
  std::function<bool(std::string_view chunk)> onBody;
};

struct ClientResponse {
  int status = 0;
  Headers headers;
  std::string body;
};

// Sends `req` and fills `resp`. Any HTTP status is a success of the transport; errors
// are transport failures, a refused redirect is simply its 3xx answer, the context
// ending ("cancelled" / "deadline exceeded"), or a body over the cap.
base::Status send(const ClientContext& ctx, const ClientRequest& req, ClientResponse& resp);

}  // namespace http
