#include "server/startup/routes.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "base/clock.h"
#include "server/accounts/account_store.h"
#include "server/http/embedded.h"
#include "server/media/turn.h"

namespace startup {
namespace {

http::WebFolder embedded() {
  return [](std::string_view name) -> std::optional<std::string_view> {
    const http::EmbeddedFile* f = http::findEmbedded(name);
    if (f == nullptr) return std::nullopt;
    return f->data;
  };
}

http::Response serve(const http::Router& router, const std::string& method, const std::string& target,
                     const std::string& cookie = "") {
  http::Request req;
  req.method = method;
  req.setTarget(target);
  if (!cookie.empty()) req.headers.add("Cookie", cookie);
  http::Response w;
  router.serve(req, w);
  return w;
}

TEST(Routes, RtcJsonAnswersEveryMethodWithTheBytesGiven) {
  http::Router router;
  ASSERT_TRUE(registerRoutes(router, Stores{}, R"({"iceServers":[],"sharedMedia":false})", embedded()).ok());
  for (const char* method : {"GET", "HEAD", "POST", "DELETE"}) {
    http::Response w = serve(router, method, "/rtc.json");
    EXPECT_EQ(w.status(), 200) << method;
    EXPECT_EQ(w.body(), R"({"iceServers":[],"sharedMedia":false})") << method;
    EXPECT_EQ(w.sentHeaders().get("Content-Type"), "application/json");
    EXPECT_EQ(w.sentHeaders().get("Cache-Control"), "no-store");
  }
}

TEST(Routes, RtcJsonGivesTurnCredentialsOnlyToASession) {
  base::ManualClock clock;
  Stores stores;
  accounts::storeOptions opt;
  opt.clock = &clock;
  ASSERT_TRUE(accounts::accountStore::loadAccounts("", false, stores.accounts, opt).ok());
  std::string token;
  ASSERT_TRUE(stores.accounts->createSession("conta1", "", token).ok());
  stores.turn = std::make_shared<media::turnSettings>(
      media::turnSettings{"segredo-turn", {"turn:198.51.100.1:3478", "turns:t.example:443"}});
  const std::string plain = R"({"iceServers":[{"urls":"stun:s"}],"sharedMedia":false})";
  stores.iceObject = boost::json::parse(plain);
  stores.clock = &clock;
  http::Router router;
  ASSERT_TRUE(registerRoutes(router, stores, plain, embedded()).ok());

  for (const std::string cookie : {"", "tarvelo_session=outro", "tema=escuro"}) {
    http::Response w = serve(router, "GET", "/rtc.json", cookie);
    EXPECT_EQ(w.body(), plain) << cookie;
    EXPECT_EQ(w.sentHeaders().get("Cache-Control"), "no-store");
  }

  std::string usernames[2];
  for (std::string& username : usernames) {
    http::Response w = serve(router, "GET", "/rtc.json", "tema=escuro; tarvelo_session=" + token);
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(w.sentHeaders().get("Cache-Control"), "no-store");
    EXPECT_EQ(w.body().find("segredo-turn"), std::string::npos);
    boost::json::value v = boost::json::parse(w.body());
    const auto& servers = v.at("iceServers").as_array();
    ASSERT_EQ(servers.size(), 2u) << w.body();
    EXPECT_EQ(servers[0], boost::json::parse(R"({"urls":"stun:s"})"));
    const auto& turn = servers[1].as_object();
    EXPECT_EQ(turn.at("urls"), boost::json::parse(R"(["turn:198.51.100.1:3478","turns:t.example:443"])"));
    username = std::string(turn.at("username").as_string());
    // Four hours after the clock's 2026-01-01T12:00:00Z, then a random part.
    EXPECT_EQ(username.substr(0, 11), "1767283200:") << username;
    EXPECT_GE(username.size(), 11u + 16u) << username;
    EXPECT_EQ(turn.at("credential").as_string(), media::turnPassword("segredo-turn", username));
  }
  EXPECT_NE(usernames[0], usernames[1]);

  // An expired session is no session.
  clock.advance(std::chrono::hours(24 * 400));
  EXPECT_EQ(serve(router, "GET", "/rtc.json", "tarvelo_session=" + token).body(), plain);
}

TEST(Routes, MethodsOutsideThePatternFallToTheCatchAll) {
  http::Router router;
  ASSERT_TRUE(registerRoutes(router, Stores{}, "{}", embedded()).ok());
  for (auto [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"POST", "/chat"}, {"POST", "/call-roster"}, {"DELETE", "/social"}, {"PUT", "/privacy/notice"},
           {"POST", "/profile/abc"}, {"POST", "/art/server/a/b/icon"}, {"POST", "/api/invite"}}) {
    http::Response w = serve(router, method, target);
    EXPECT_EQ(w.status(), 404) << method << " " << target;
    EXPECT_EQ(w.body(), "404 page not found\n") << method << " " << target;
  }
}

TEST(Routes, AFailingWebFolderIsReported) {
  http::Router router;
  http::WebFolder empty = [](std::string_view) -> std::optional<std::string_view> { return std::nullopt; };
  EXPECT_FALSE(registerRoutes(router, Stores{}, "{}", empty).ok());
}

}  // namespace
}  // namespace startup

namespace startup {
namespace {

TEST(Routes, OnlyMemoryAnswersSkipTheWorkerPool) {
  const std::pair<const char*, bool> cases[] = {
      {"/rtc.json", true},         {"/", true},
      {"/index.html", true},       {"/assets/0123/app.js", true},
      {"/sounds/join.wav", true},  {"/nowhere", true},
      {"/apis", true},             {"/api", false},
      {"/api/", false},            {"/bots/messages", false},
      {"/social", false},          {"/chat", false},
      {"/chat-events", false},     {"/call-roster", false},
      {"/account", false},         {"/privacy/notice", false},
      {"/profile", false},         {"/profile/abc", false},
      {"/art/server/a/b/icon", false}, {"/api/invite", false},
  };
  for (auto [path, fromMemory] : cases) {
    http::Request req;
    req.setTarget(path);
    EXPECT_EQ(answeredFromMemory(req), fromMemory) << path;
    // /rtc.json reads the sessions when it gives TURN credentials; nothing else changes.
    EXPECT_EQ(answeredFromMemory(req, true), fromMemory && std::string_view(path) != "/rtc.json") << path;
  }
}

}  // namespace
}  // namespace startup
