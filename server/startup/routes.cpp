/*
 * Builds the route table of the server and answers two questions about a request from its path
 * alone: whether it can run without touching a store, and how large its body may be. Registration
 * binds each path to a member function of a store, or to a 501 answer when that store is null. The
 * two lookups keep their own lists of paths, separate from the table, so a new route has to be
 * weighed against both.
 */
#include "server/startup/routes.h"

#include "base/random.h"
#include "server/accounts/account_store.h"
#include "server/http/response.h"
#include "server/media/turn.h"
#include "server/privacy/privacy.h"
#include "server/rooms/service.h"
#include "server/social/social_api.h"

namespace startup {
namespace {

http::Handler unavailable() {
  return [](const http::Request&, http::Response& w) {
    http::jsonHeaders(w);
    http::jsonFail(w, 501, "Recurso indisponível.");
  };
}

// A handler bound to a member function of a store; the store lives as long as the route.
template <typename Store>
http::Handler bind(const std::shared_ptr<Store>& store,
                   void (Store::*method)(const http::Request&, http::Response&)) {
  // Decided once, at registration: a store that is null now leaves its routes at 501 for the life
  // of the router.
  if (!store) return unavailable();
  return [store, method](const http::Request& req, http::Response& w) { ((*store).*method)(req, w); };
}

}  // namespace

base::Status registerRoutes(http::Router& router, const Stores& stores, std::string iceBody,
                            const http::WebFolder& web) {
  using rooms::Service;
  using accounts::accountStore;
  const auto& s = stores.service;
  const auto& a = stores.accounts;

  router.handle("/api", bind(s, &Service::api));
  router.handle("GET /api/invite", bind(s, &Service::invite));
  router.handle("GET /bots/messages", bind(s, &Service::botMessages));
  router.handle("POST /bots/messages", bind(s, &Service::botMessages));
  router.handle("POST /social", bind(s, &Service::socialAPI));
  router.handle("GET /chat", bind(s, &Service::chat));
  router.handle("GET /call-roster", bind(s, &Service::callRoster));
  router.handle("GET /chat-events", bind(s, &Service::chat));
  router.handle("/account", bind(a, &accountStore::handle));
  router.handle("GET /privacy/profile", bind(a, &accountStore::privacyExport));
  router.handle("GET /privacy/notice", privacy::privacyNotice);
  router.handle("GET /privacy/requests", bind(a, &accountStore::privacyRequests));
  router.handle("POST /privacy/requests", bind(a, &accountStore::privacyRequests));
  router.handle("GET /profile", bind(a, &accountStore::handleProfile));
  router.handle("POST /profile", bind(a, &accountStore::handleProfile));
  router.handle("GET /profile/{id}", bind(s, &Service::memberProfile));
  router.handle("GET /art/server/{id}/{version}/{kind}", bind(s, &Service::serverArtwork));
  router.handle("GET /art/profile/{id}/{version}/{kind}", bind(s, &Service::privateProfileArtwork));

  // All three are needed to build a personal answer; otherwise /rtc.json gives everyone the plain
  // body. `iceBody` is moved in just one of the two branches.
  if (stores.turn && stores.accounts && stores.iceObject.is_object()) {
    router.handle("/rtc.json", [body = std::move(iceBody), turn = stores.turn, accounts = stores.accounts,
                                config = stores.iceObject,
                                clock = stores.clock](const http::Request& req, http::Response& w) {
      w.headers().set("Content-Type", "application/json");
      // Keeps caches from handing one session's credentials to another client, or serving them
      // after they expire.
      w.headers().set("Cache-Control", "no-store");
      w.writeHeader(200);
      // An empty account id means no valid session; such a request still gets 200, with the plain
      // body.
      if (accounts->identify(req).accountID.empty()) {
        w.write(body);
        return;
      }
      // Made anew for each request from the current time and a fresh random value, so no
      // credential is stored here.
      const auto credential = media::makeTurnCredential(turn->secret, base::unixSeconds(clock->now()), base::secret());
      w.write(media::iceWithTurn(config, *turn, credential));
    });
  } else {
    router.handle("/rtc.json", [body = std::move(iceBody)](const http::Request&, http::Response& w) {
      w.headers().set("Content-Type", "application/json");
      w.headers().set("Cache-Control", "no-store");
      w.writeHeader(200);
      w.write(body);
    });
  }

  // The only step whose failure is reported.
  return http::serveWebAssets(router, web);
}

// Compares whole first segments: "/art/profile/1/2/x" gives "art" and is false, while "/artwork"
// matches nothing and is true. A store route under a new first segment must join the list, or its
// lock could block an io thread.
bool answeredFromMemory(const http::Request& req, bool rtcReadsSessions) {
  if (rtcReadsSessions && req.path == "/rtc.json") return false;
  // The first path segment of every store route in the table above.
  static constexpr std::string_view kStoreSegments[] = {
      "api", "bots", "social", "chat", "call-roster", "chat-events", "account", "privacy", "profile", "art"};
  std::string_view path = req.path;
  if (path.empty() || path[0] != '/') return false;
  // The slash that ends the segment sets its length: in "/profile/7" it is at index 8, so 7
  // characters are taken.
  std::string_view first = path.substr(1, path.find('/', 1) == std::string_view::npos ? std::string_view::npos
                                                                                      : path.find('/', 1) - 1);
  for (std::string_view s : kStoreSegments) {
    if (first == s) return false;
  }
  return true;
}

size_t bodyLimit(const http::Request& req) {
  // Each path whose handler reads a body, with the cap that handler reads it with.
  static constexpr std::pair<std::string_view, size_t> kLimits[] = {
      {"/api", rooms::kApiBodyCap},
      {"/profile", accounts::kProfileBodyCap},
      {"/social", social::kMaxBodyBytes},
      {"/bots/messages", rooms::kBotPostBodyCap},
      {"/account", accounts::kAccountBodyCap},
      {"/privacy/requests", privacy::kBodyCap},
  };
  // Exact path match, whatever the method: GET /profile gets the profile cap too, while
  // "/profile/7" falls to kNoBodyCap. A new endpoint that reads a larger body needs an entry here.
  for (const auto& [path, limit] : kLimits) {
    if (req.path == path) return limit;
  }
  return kNoBodyCap;
}

}  // namespace startup
