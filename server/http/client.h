#pragma once
// Outgoing HTTP(S), the one client of the program (the media server's API, the desktop
// update): libcurl on POSIX (client_posix.cpp), WinHTTP on Windows (client_win.cpp). One
// request per call, redirects never followed, bounded by a cancellable context and its
// deadline (looked at every 50 ms, also while the peer sends nothing), the answer's body
// capped, kept or streamed. Safe to call from several threads at once.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/status.h"
#include "server/http/headers.h"

namespace http {

struct ClientRequest {
  std::string method = "GET";
  std::string url;  // http:// or https:// only
  Headers headers;
  std::string body;  // sent when non-empty or for POST/PUT/PATCH
  // Largest answer body; a longer one fails the request.
  size_t maxBodyBytes = 1 << 20;
  // When set, runs once the final status and headers are in, before any body byte; an error
  // ends the request and is what send() returns.
  std::function<base::Status(int status, const Headers& headers)> onHead;
  // When set, body bytes are handed here instead of being kept (maxBodyBytes still bounds
  // the total). Returning false ends the transfer with the error "response body refused".
  std::function<bool(std::string_view chunk)> onBody;
};

struct ClientResponse {
  int status = 0;
  Headers headers;
  std::string body;
};

// The errors send() gives besides the transport's own.
inline constexpr char kBodyTooLarge[] = "response body too large";
inline constexpr char kBodyRefused[] = "response body refused";

// Sends `req` and fills `resp`. Any HTTP status is a success of the transport; errors are
// transport failures ("http request failed: …"), a refused redirect is simply its 3xx answer,
// the context ending (its own err(): "context canceled" / "context deadline exceeded"),
// `onHead`'s error, a body over the cap or refused by `onBody`.
base::Status send(const std::shared_ptr<base::Context>& ctx, const ClientRequest& req, ClientResponse& resp);

}  // namespace http
