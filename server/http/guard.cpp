/*
 * Builds a handler that sets security headers and turns away requests before they reach the
 * wrapped one. A call enters outer, which sets its two headers first so that its refusals carry
 * them too, then passes to inner, which sets three more and may check the Host. GET and HEAD skip
 * the origin and body type checks but not inner. The state is filled once in guard() and only read
 * afterwards.
 */
#include "server/http/guard.h"

#include <memory>

#include "base/text.h"

namespace http {

namespace {

constexpr const char* kPermissionsPolicy =
    "camera=(self), microphone=(self), display-capture=(self), geolocation=(), payment=(), usb=()";

struct Guard {
  GuardOptions options;
  Handler next;
  bool checkHost = false;

  void inner(const Request& req, Response& w) const {
    w.headers().set("X-Content-Type-Options", "nosniff");
    w.headers().set("Referrer-Policy", "no-referrer");
    w.headers().set("Content-Security-Policy", options.contentSecurityPolicy);
    if (checkHost) {
      std::string host, port;
      // The split fails without a port, so "localhost" alone is answered 400 while
      // "localhost:8080" goes on to next.
      if (!splitHostPort(req.host, host, port) || (host != "127.0.0.1" && host != "localhost")) {
        textError(w, 400, "Host inválido.");
        return;
      }
    }
    next(req, w);
  }

  void outer(const Request& req, Response& w) const {
    w.headers().set("X-Frame-Options", "DENY");
    w.headers().set("Permissions-Policy", kPermissionsPolicy);
    if (req.method == "GET" || req.method == "HEAD") return inner(req, w);

    std::string site = req.header("Sec-Fetch-Site");
    // An absent header reads as "" and passes, as do "same-origin" and "none"; the Origin
    // comparison below then decides.
    if (site == "cross-site" || site == "same-site") return refuse(w);
    if (!options.stdio) {
      std::string origin = req.header("Origin");
      if (!origin.empty()) {
        std::string own = std::string(req.tls ? "https" : "http") + "://" + req.host;
        if (!base::equalFold(origin, own)) return refuse(w);
      }
    }
    // The comparison is exact, so a value with a parameter such as "application/json;
    // charset=utf-8" also gets 415.
    if (req.method == "POST" && req.header("Content-Type") != "application/json") {
      w.headers().set("Content-Type", "application/json");
      jsonFail(w, 415, "Use JSON para esta operação.");
      return;
    }
    inner(req, w);
  }

  static void refuse(Response& w) {
    w.headers().set("Content-Type", "application/json");
    jsonFail(w, 403, "Abra o Tarvelo para continuar.");
  }
};

}  // namespace

bool splitHostPort(std::string_view hp, std::string& host, std::string& port) {
  size_t colon = hp.rfind(':');
  if (colon == std::string_view::npos) return false;  // missing port
  std::string_view h;
  if (!hp.empty() && hp[0] == '[') {
    size_t end = hp.find(']');
    if (end == std::string_view::npos) return false;
    // For "[::1]" without a port the last colon is at 2 and the bracket at 4, so 5 != 2 rejects
    // it.
    if (end + 1 != colon) return false;  // "]" must be followed by the port's colon
    h = hp.substr(1, end - 1);
    if (hp.find('[', 1) != std::string_view::npos || hp.find(']', end + 1) != std::string_view::npos)
      return false;
  } else {
    h = hp.substr(0, colon);
    if (h.find(':') != std::string_view::npos) return false;  // too many colons
    if (h.find_first_of("[]") != std::string_view::npos) return false;
  }
  std::string_view p = hp.substr(colon + 1);
  if (p.find_first_of("[]") != std::string_view::npos) return false;
  // The outputs are written only on success; the port text may be empty or non-numeric, as nothing
  // here parses it.
  host.assign(h);
  port.assign(p);
  return true;
}

Handler guard(Handler next, GuardOptions options) {
  auto g = std::make_shared<Guard>();
  // Must be worked out before options is moved from below, or listen would no longer hold the
  // address.
  g->checkHost = options.listen.size() > 9 && options.listen.rfind("127.0.0.1:", 0) == 0 &&
                 !options.noOpen;
  g->options = std::move(options);
  g->next = std::move(next);
  // The lambda shares ownership of the Guard, keeping options and next alive as long as the
  // handler exists.
  return [g](const Request& req, Response& w) { g->outer(req, w); };
}

}  // namespace http
