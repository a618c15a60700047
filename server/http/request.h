#pragma once
// One HTTP request as every handler sees it, whether it came from a socket,
// the stdio proxy or a test.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/http/headers.h"

namespace http {

struct Request {
  std::string method = "GET";
  std::string target = "/";   // request-target as received ("/chat?room=x")
  std::string path = "/";     // decoded path part of the target
  std::string rawQuery;       // text after '?', undecoded
  std::string host;           // Host header (or the target's authority)
  std::string remoteAddr;     // "ip:port" of the peer, empty when unknown
  bool tls = false;           // arrived over TLS
  Headers headers;
  std::string body;

  // Filled by the router from the pattern's {name} wildcards.
  mutable std::vector<std::pair<std::string, std::string>> pathValues;

  std::string header(std::string_view name) const { return headers.get(name); }
  std::string pathValue(std::string_view name) const;
  // First value of a query parameter, percent- and '+'-decoded; "" when absent.
  std::string query(std::string_view name) const;

  // Sets target, path and rawQuery from a request-target.
  void setTarget(std::string_view target);
};

}  // namespace http
