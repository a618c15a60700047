/*
 * Checks which handler a router picks for a method and path, and what it answers when it redirects
 * or finds no route. The fixture registers a table of patterns whose handlers write back their own
 * pattern and the path values they received, so a response body shows both the chosen route and
 * its captures. Tables of requests then go through `serve` and are compared with that body or with
 * the Location header. The tests outside the fixture build their own router, because the fixture's
 * "/" would catch paths meant to stay unmatched.
 */
#include "server/http/router.h"

#include <gtest/gtest.h>

namespace {

// Hands the raw target to `setTarget`, so a case can carry a query string or percent escapes, as
// in "/api?x=1" or "/profile/a%20b".
http::Request request(const std::string& method, const std::string& target) {
  http::Request r;
  r.method = method;
  r.setTarget(target);
  return r;
}

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // the application's route shapes, plus a few to probe precedence
    for (const char* p :
         {"/api", "GET /bots/messages", "POST /bots/messages", "POST /social", "GET /chat",
          "/account", "GET /profile", "POST /profile", "GET /profile/{id}",
          "GET /art/server/{id}/{version}/{kind}", "GET /art/profile/{id}/{version}/{kind}",
          "/rtc.json", "GET /voice-dsp/rnnoise.wasm", "/", "/files/", "GET /files/special",
          "/files/{name}/raw", "GET /files/{name}/raw", "HEAD /head-only", "/exact/{$}",
          "GET /tail/{rest...}", "GET /tree/"}) {
      // The handler outlives this iteration inside the router, so it captures its own copy of the
      // string by value.
      std::string pattern = p;
      router.handle(pattern, [pattern](const http::Request& req, http::Response& w) {
        std::string body = pattern;
        // Values are appended in the order `pathValues` yields them. The expected strings rely on
        // that being pattern order: "id=s1 version=v2 kind=icon", not sorted by name.
        for (const auto& [k, v] : req.pathValues) body += " " + k + "=" + v;
        w.write(body);
      });
    }
  }
  http::Router router;
};

TEST_F(RouterTest, MostSpecificPatternWins) {
  struct Case {
    const char* method;
    const char* target;
    const char* want;  // handler pattern and path values, or a status
  };
  // When the patterns for a path all name other methods, the request falls through to "/": PUT
  // /bots/messages gets "/", not a 405. HEAD is served by a GET pattern. Without a trailing slash
  // a pattern matches that one path, so "/api/" misses "/api"; with one it takes the whole
  // subtree, unless {$} pins it to the exact path.
  const Case cases[] = {
      {"POST", "/api", "/api"},
      {"GET", "/api", "/api"},
      {"DELETE", "/api?x=1", "/api"},
      {"GET", "/api/", "/"},
      {"GET", "/bots/messages", "GET /bots/messages"},
      {"POST", "/bots/messages", "POST /bots/messages"},
      {"PUT", "/bots/messages", "/"},
      {"HEAD", "/chat", "GET /chat"},
      {"POST", "/chat", "/"},
      {"GET", "/social", "/"},
      {"GET", "/profile", "GET /profile"},
      {"GET", "/profile/abc", "GET /profile/{id} id=abc"},
      {"GET", "/profile/a%20b", "GET /profile/{id} id=a b"},
      {"GET", "/profile/abc/more", "/"},
      {"GET", "/art/server/s1/v2/icon", "GET /art/server/{id}/{version}/{kind} id=s1 version=v2 kind=icon"},
      {"HEAD", "/art/profile/p/v/cover", "GET /art/profile/{id}/{version}/{kind} id=p version=v kind=cover"},
      {"POST", "/art/profile/p/v/cover", "/"},
      {"GET", "/voice-dsp/rnnoise.wasm", "GET /voice-dsp/rnnoise.wasm"},
      {"GET", "/nowhere", "/"},
      {"GET", "/", "/"},
      // literal beats wildcard, method-specific beats method-less, exact beats prefix
      {"GET", "/files/special", "GET /files/special"},
      {"POST", "/files/special", "/files/"},
      {"GET", "/files/x/raw", "GET /files/{name}/raw name=x"},
      {"POST", "/files/x/raw", "/files/{name}/raw name=x"},
      {"HEAD", "/files/x/raw", "GET /files/{name}/raw name=x"},
      {"GET", "/files/x/raw/deeper", "/files/"},
      {"GET", "/files/", "/files/"},
      {"HEAD", "/head-only", "HEAD /head-only"},
      {"GET", "/head-only", "/"},
      {"GET", "/exact/", "/exact/{$}"},
      {"GET", "/exact/more", "/"},
      {"GET", "/tail/a/b/c", "GET /tail/{rest...} rest=a/b/c"},
      {"GET", "/tail/", "GET /tail/{rest...} rest="},
      {"GET", "/tree/x/y", "GET /tree/"},
  };
  for (const auto& c : cases) {
    http::Response w;
    router.serve(request(c.method, c.target), w);
    EXPECT_EQ(w.status(), 200) << c.method << " " << c.target;
    EXPECT_EQ(w.body(), c.want) << c.method << " " << c.target;
  }
}

TEST_F(RouterTest, RedirectsToCleanAndSlashedPaths) {
  struct Case {
    const char* method;
    const char* target;
    const char* location;
  };
  // The query survives the redirect. "/files" would match "/", but the slash redirect to the
  // registered "/files/" comes first; it applies to POST and to a {$} pattern too.
  const Case cases[] = {
      {"GET", "/a/../api", "/api"},
      {"GET", "//api", "/api"},
      {"GET", "/./profile?x=1", "/profile?x=1"},
      {"GET", "/files", "/files/"},
      {"GET", "/tree?q=1", "/tree/?q=1"},
      {"POST", "/exact", "/exact/"},
  };
  for (const auto& c : cases) {
    http::Response w;
    router.serve(request(c.method, c.target), w);
    EXPECT_EQ(w.status(), 301) << c.target;
    EXPECT_EQ(w.sentHeaders().get("Location"), c.location) << c.target;
  }
  // A redirect answering a GET also carries a short HTML body linking to the new path.
  http::Response w;
  router.serve(request("GET", "/tree"), w);
  EXPECT_EQ(w.sentHeaders().get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(w.body(), "<a href=\"/tree/\">Moved Permanently</a>.\n\n");
}

TEST(Router, NoMatchIsPlainTextNotFound) {
  http::Router router;
  // With no "/" registered, a miss has nothing to fall back on. "/only/x" misses as well, since
  // "/only" does not cover a subtree.
  router.handle("GET /only", [](const http::Request&, http::Response& w) { w.write("only"); });
  for (const char* method : {"GET", "POST"}) {
    for (const char* target : {"/", "/other", "/only/x"}) {
      http::Response w;
      router.serve(request(method, target), w);
      EXPECT_EQ(w.status(), 404) << method << " " << target;
      EXPECT_EQ(w.body(), "404 page not found\n");
      EXPECT_EQ(w.sentHeaders().get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(w.sentHeaders().get("X-Content-Type-Options"), "nosniff");
    }
  }
  // another method on a registered path with no other route
  http::Response w;
  router.serve(request("POST", "/only"), w);
  EXPECT_EQ(w.status(), 404);
  // the wrapped handler routes the same way
  http::Response w2;
  // The GET handler's body stays in the response even for HEAD, so code that sends it must leave
  // the bytes out itself.
  router.handler()(request("HEAD", "/only"), w2);
  EXPECT_EQ(w2.body(), "only");
}

// Wildcard names do not tell patterns apart: {a} and {b} match the same paths, so the second
// registration ends the process. EXPECT_DEATH runs the block in a child process, which keeps the
// abort away from the other tests.
TEST(RouterDeathTest, DuplicatePatternAborts) {
  EXPECT_DEATH(
      {
        http::Router router;
        router.handle("GET /x/{a}", [](const http::Request&, http::Response&) {});
        router.handle("GET /x/{b}", [](const http::Request&, http::Response&) {});
      },
      "registered twice");
}

}  // namespace
