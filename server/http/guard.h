#pragma once
// The request guard: two layers around the router.
//   outer: X-Frame-Options and Permissions-Policy on every response; refuses state-changing
//          requests from another site (403) and POSTs without a JSON body type (415).
//   inner: X-Content-Type-Options, Referrer-Policy and Content-Security-Policy; when serving
//          the local window on 127.0.0.1, refuses a Host that is not a loopback name (400).
#include <string>

#include "server/http/router.h"

namespace http {

struct GuardOptions {
  std::string contentSecurityPolicy;
  std::string listen;  // the --listen address
  bool noOpen = false;  // --no-open
  bool stdio = false;   // --stdio: Origin is not compared (the parent forwards requests)
};

// Wraps `next` (the router's handler) in both layers. The options are copied.
Handler guard(Handler next, GuardOptions options);

// Splits "host:port" at the last colon; a bracketed host loses its brackets ("[::1]:80"
// -> "::1", "80"). false when there is no port or the host part holds a bare colon.
bool splitHostPort(std::string_view hostport, std::string& host, std::string& port);

}  // namespace http
