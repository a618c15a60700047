#pragma once
// The route table of the server modes, in one place.
#include <cstddef>
#include <memory>
#include <string>

#include <boost/json/value.hpp>

#include "base/clock.h"
#include "base/status.h"
#include "server/http/router.h"
#include "server/http/web_assets.h"

namespace accounts {
class accountStore;
}
namespace rooms {
class Service;
}
namespace media {
struct turnSettings;
}

namespace startup {

// The stores behind the routes. A null store leaves its routes answering 501 (tests of
// the table that need no store).
struct Stores {
  std::shared_ptr<rooms::Service> service;
  std::shared_ptr<accounts::accountStore> accounts;
  // With TURN settings (and an account store), /rtc.json answers a request with a valid
  // session with `iceObject` (the object the plain body was written from) plus a TURN
  // entry holding fresh credentials; every other request gets the plain body.
  std::shared_ptr<const media::turnSettings> turn;
  boost::json::value iceObject;
  const base::Clock* clock = &base::systemClock();
};

// Registers every route in table order: the stores' endpoints, /rtc.json answering
// `iceBody`, and the web client. Fails when the web folder lacks the page or a
// versioned file.
base::Status registerRoutes(http::Router& router, const Stores& stores, std::string iceBody,
                            const http::WebFolder& web);

// True for requests whose route answers from memory without ever blocking (/rtc.json,
// the web client, not-found answers): the server may run them on its io threads.
// Everything that reaches a store (and may wait on its lock) is false, and so is /rtc.json
// when `rtcReadsSessions` (TURN credentials are given to signed-in browsers only).
bool answeredFromMemory(const http::Request& req, bool rtcReadsSessions = false);

// The cap of every path whose handler reads no body.
inline constexpr size_t kNoBodyCap = 4096;

// The largest request body the route of `req` reads, from its path alone: the cap the
// handler of each endpoint that takes a body decodes it with (rooms::kApiBodyCap,
// accounts::kProfileBodyCap, ...), and kNoBodyCap for every other path. The network
// server refuses larger bodies before reading them.
size_t bodyLimit(const http::Request& req);

}  // namespace startup
