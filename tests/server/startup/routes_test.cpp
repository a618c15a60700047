#include "server/startup/routes.h"

#include <gtest/gtest.h>

#include "server/http/embedded.h"

namespace startup {
namespace {

http::WebFolder embedded() {
  return [](std::string_view name) -> std::optional<std::string_view> {
    const http::EmbeddedFile* f = http::findEmbedded(name);
    if (f == nullptr) return std::nullopt;
    return f->data;
  };
}

http::Response serve(const http::Router& router, const std::string& method, const std::string& target) {
  http::Request req;
  req.method = method;
  req.setTarget(target);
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

TEST(Routes, MethodsOutsideThePatternFallToTheCatchAll) {
  http::Router router;
  ASSERT_TRUE(registerRoutes(router, Stores{}, "{}", embedded()).ok());
  for (auto [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"POST", "/chat"}, {"POST", "/call-roster"}, {"DELETE", "/social"}, {"PUT", "/privacy/notice"},
           {"POST", "/profile/abc"}, {"POST", "/art/server/a/b/icon"}}) {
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
      {"/art/server/a/b/icon", false},
  };
  for (auto [path, fromMemory] : cases) {
    http::Request req;
    req.setTarget(path);
    EXPECT_EQ(answeredFromMemory(req), fromMemory) << path;
  }
}

}  // namespace
}  // namespace startup
