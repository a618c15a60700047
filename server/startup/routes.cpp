#include "server/startup/routes.h"

#include "server/http/response.h"
#include "server/rooms/service.h"

namespace startup {
namespace {

// Endpoints whose store is not part of this build yet.
http::Handler unavailable() {
  return [](const http::Request&, http::Response& w) {
    http::jsonHeaders(w);
    http::jsonFail(w, 501, "Recurso ainda não disponível.");
  };
}

}  // namespace

base::Status registerRoutes(http::Router& router, const Stores& stores, std::string iceBody,
                            const http::WebFolder& web) {
  (void)stores;
  router.handle("/api", unavailable());
  router.handle("GET /bots/messages", unavailable());
  router.handle("POST /bots/messages", unavailable());
  router.handle("POST /social", unavailable());
  router.handle("GET /chat", unavailable());
  router.handle("GET /call-roster", unavailable());
  router.handle("GET /chat-events", unavailable());
  router.handle("/account", unavailable());
  router.handle("GET /privacy/profile", unavailable());
  router.handle("GET /privacy/notice", unavailable());
  router.handle("GET /privacy/requests", unavailable());
  router.handle("POST /privacy/requests", unavailable());
  router.handle("GET /profile", unavailable());
  router.handle("POST /profile", unavailable());
  router.handle("GET /profile/{id}", unavailable());
  router.handle("GET /art/server/{id}/{version}/{kind}", unavailable());
  router.handle("GET /art/profile/{id}/{version}/{kind}", unavailable());

  router.handle("/rtc.json", [body = std::move(iceBody)](const http::Request&, http::Response& w) {
    w.headers().set("Content-Type", "application/json");
    w.headers().set("Cache-Control", "no-store");
    w.writeHeader(200);
    w.write(body);
  });

  return http::serveWebAssets(router, web);
}

}  // namespace startup
