/*
 * Runs mediaServer::moderate against a fake media server and checks the exact HTTP requests that
 * come out. A test scripts the fake's answers, calls moderate with an action, then reads back the
 * recorded requests for target, headers and body. Muting and unmuting are read-modify-write:
 * GetParticipant supplies the permission, and UpdateParticipant sends it back with a changed
 * source list. Disconnecting is a single RemoveParticipant. The request log grows through a test,
 * so checks made in a loop compare its size with the size before the call.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "tests/support/system.h"
#include "base/clock.h"
#include "base/codec.h"
#include "base/crypto.h"
#include "server/http/client.h"
#include "server/media/media_server.h"
#include "tests/server/media/fake_media_server.h"
#include "tests/support/jwt.h"

namespace {

namespace json = boost::json;
using namespace media_test;

// Has the form mediaRoomName produces, 32 lowercase hex digits, and needs no escaping when spliced
// into the expected JSON bodies.
const std::string kRoom = "0123456789abcdef0123456789abcdef";

// GoogleTest builds a new fixture for each test, so the request log starts empty and the clock
// starts at the same instant.
class RoomServiceTest : public ::testing::Test {
 protected:
  // A hand-driven clock makes time-derived values exact: these milliseconds become revokeTokenTs
  // 1767268800 in the cloud host test. It is declared before m, which keeps a pointer to it, so it
  // is destroyed after m.
  base::ManualClock clock{base::fromUnixMillis(1767268800000)};
  FakeMediaServer server{okJson};
  media::mediaServer m;

  // The address is given with the ws scheme although the calls are plain HTTP POSTs, so the tests
  // also pass through the ws to http conversion.
  void SetUp() override { configure(server.url("ws")); }
  // Can be called again in the middle of a test to move m to another URL. The log stays with the
  // server, so earlier requests remain in it.
  void configure(const std::string& url) {
    m.URL = url;
    m.Origin = url;
    m.Key = "APIkey";
    m.Secret = "0123456789abcdef0123456789abcdef";
    m.clock = &clock;
  }
  // GetParticipant answers `participant`; every other method answers 200 {}.
  void participant(const std::string& answer) {
    // The answer is captured by value because the script runs later, when the parameter of this
    // function is gone.
    server.setScript([answer](const Recorded& r) {
      if (r.target == kPrefix + "GetParticipant") return Reply{200, answer};
      return Reply{200, "{}"};
    });
  }
  // Uses a background context, which brings no deadline of its own, so a time limit seen through
  // this helper comes from moderate itself.
  base::Status moderate(const std::string& action) {
    return m.moderate(base::Context::background(), kRoom, "acct1", action);
  }
  // Lists the targets in the order recorded since the fixture was built, which lets one comparison
  // check both which methods were called and their sequence.
  std::vector<std::string> methods() {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) out.push_back(r.target);
    return out;
  }
  // Needs at least one recorded request, since back() on an empty list is undefined.
  std::string lastBody() { return server.requests().back().body; }
};

// The payload of a bearer token after checking its signature.
json::value bearerClaims(const media::mediaServer& m, const std::string& authorization) {
  // EXPECT is used because the ASSERT macros return without a value and cannot stand in a function
  // that returns one. The prefix is 7 characters long, hence substr(7); a header shorter than that
  // makes substr throw.
  EXPECT_EQ(authorization.rfind("Bearer ", 0), 0u);
  support::Jwt token = support::decodeJwt(authorization.substr(7));
  EXPECT_TRUE(token.signedWith(m.Secret));
  return token.claims();
}

// A track is muted when its source is the name MICROPHONE or the number 2 and its sid is not
// empty. Of the five tracks, TR_a and TR_c qualify; TR_b is a camera, the third has no sid, and
// TR_d carries the string "2" instead of the number. The tracks are muted before the permission is
// updated.
TEST_F(RoomServiceTest, MuteByNamesKeepsEveryOtherMemberAndMutesMicTracks) {
  participant(R"({"sid":"PA_1","identity":"acct1","permission":{"canSubscribe":true, "canPublish" : true,)"
              R"("canPublishSources":["CAMERA", "MICROPHONE","SCREEN_SHARE"],"weight":1.50,"hidden":false,)"
              R"("agent":null,"note":"a\u00e9<"},)"
              R"("tracks":[{"sid":"TR_a","source":"MICROPHONE"},{"sid":"TR_b","source":"CAMERA"},)"
              R"({"sid":"","source":2},{"sid":"TR_c","source":2},{"sid":"TR_d","source":"2"}]})");
  ASSERT_TRUE(moderate("muteCall").ok());
  auto reqs = server.requests();
  // ASSERT stops the test here on a wrong count, so the indexes 0 to 3 used below exist.
  ASSERT_EQ(methods(), (std::vector<std::string>{kPrefix + "GetParticipant", kPrefix + "MutePublishedTrack",
                                                 kPrefix + "MutePublishedTrack", kPrefix + "UpdateParticipant"}));
  for (const auto& r : reqs) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    json::value claims = bearerClaims(m, r.header("Authorization"));
    EXPECT_EQ(claims.at("sub").as_string(), "tarvelo-room-service");
    // The object is serialized in the order it was parsed, so this pins the key order of the grant
    // as well as its content: one room, and no right to join it.
    EXPECT_EQ(json::serialize(claims.at("video")), R"({"room":")" + kRoom + R"(","roomAdmin":true})");
  }
  EXPECT_EQ(reqs[0].body, R"({"identity":"acct1","room":")" + kRoom + R"("})");
  EXPECT_EQ(reqs[1].body, R"({"identity":"acct1","muted":true,"room":")" + kRoom + R"(","trackSid":"TR_a"})");
  EXPECT_EQ(reqs[2].body, R"({"identity":"acct1","muted":true,"room":")" + kRoom + R"(","trackSid":"TR_c"})");
  // Keys come out sorted inside the permission too, and members moderate has no interest in
  // survive: agent stays null, weight stays 1.50 rather than 1.5, and the escape in note is kept
  // as written. Dropping one of them would change the participant's rights as a side effect of
  // muting.
  EXPECT_EQ(reqs[3].body, R"({"identity":"acct1","permission":{"agent":null,"canPublish":true,)"
                          R"("canPublishSources":["CAMERA","SCREEN_SHARE"],"canSubscribe":true,"hidden":false,)"
                          R"("note":"a\u00e9<","weight":1.50},"room":")" +
                              kRoom + R"("})");
}

// Muting removes both spellings of the microphone, the name and the number 2, and keeps the order
// of the rest. Unmuting first removes both spellings and then appends a single 2, so
// [2,"MICROPHONE",4] becomes [4,2], and repeating it on [2] leaves [2].
TEST_F(RoomServiceTest, SourceListRewrites) {
  struct Case {
    std::string action, permission, wantPermission;
  } cases[] = {
      {"muteCall", R"({"canPublishSources":[1,2,3]})", R"({"canPublishSources":[1,3]})"},
      {"muteCall", R"({"canPublishSources":[2]})", R"({"canPublishSources":[]})"},
      {"unmuteCall", R"({"canPublishSources":[1,3]})", R"({"canPublishSources":[1,3,2]})"},
      {"unmuteCall", R"({"canPublishSources":["MICROPHONE","CAMERA"]})", R"({"canPublishSources":["CAMERA",2]})"},
      {"unmuteCall", R"({"canPublishSources":[2,"MICROPHONE",4]})", R"({"canPublishSources":[4,2]})"},
      {"unmuteCall", R"({"canPublishSources":[2]})", R"({"canPublishSources":[2]})"},
      // The snake-case name is read and replaced by the camel-case one.
      {"muteCall", R"({"can_publish_sources":["MICROPHONE","CAMERA"],"canSubscribe":false})",
       R"({"canPublishSources":["CAMERA"],"canSubscribe":false})"},
      // Both present: the camel-case list wins, the other is dropped.
      {"unmuteCall", R"({"can_publish_sources":[9],"canPublishSources":[1]})", R"({"canPublishSources":[1,2]})"},
  };
  for (const auto& c : cases) {
    participant(R"({"permission":)" + c.permission + "}");
    // The log still holds the requests of earlier cases, so the count is taken relative to this
    // point.
    size_t before = server.requests().size();
    ASSERT_TRUE(moderate(c.action).ok()) << c.permission;
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), before + 2) << c.permission;  // Get + Update, no track to mute
    EXPECT_EQ(reqs.back().body,
              R"({"identity":"acct1","permission":)" + c.wantPermission + R"(,"room":")" + kRoom + R"("})")
        << c.action << " " << c.permission;
  }
}

// Without a usable permission and source list there is nothing to rewrite, so moderate must stop
// after reading. A missing or null permission gives the first message; a source list that is
// missing, null, empty or not an array gives the second.
TEST_F(RoomServiceTest, UnusableParticipantAnswers) {
  struct Case {
    std::string answer, wantError;
  } cases[] = {
      {R"({"tracks":[]})", "permissões de mídia indisponíveis"},
      {R"({"permission":null})", "permissões de mídia indisponíveis"},
      {R"({"permission":{}})", "fontes de mídia indisponíveis"},
      {R"({"permission":{"canPublishSources":[]}})", "fontes de mídia indisponíveis"},
      {R"({"permission":{"canPublishSources":null}})", "fontes de mídia indisponíveis"},
      {R"({"permission":{"canPublishSources":"MICROPHONE"}})", "fontes de mídia indisponíveis"},
  };
  for (const auto& c : cases) {
    participant(c.answer);
    size_t before = server.requests().size();
    base::Status st = moderate("muteCall");
    EXPECT_EQ(st.message(), c.wantError) << c.answer;
    EXPECT_EQ(server.requests().size(), before + 1) << "nothing after GetParticipant for " << c.answer;
  }
  // A body that is not the participant form is an error too, and nothing is changed.
  for (std::string garbage : {"not json", R"({"permission":"x"})", R"({"tracks":{}})"}) {
    participant(garbage);
    size_t before = server.requests().size();
    // Just the failure is checked here, since no fixed text is expected for an answer that cannot
    // be parsed.
    EXPECT_FALSE(moderate("unmuteCall").ok()) << garbage;
    EXPECT_EQ(server.requests().size(), before + 1);
  }
}

// A 404 counts as "participant not connected" when its JSON body carries the code not_found, and
// then the action succeeds. The key may be written Code, but the value is case-sensitive:
// NOT_FOUND, bad_route or a body that is not JSON stay errors. This keeps a wrong URL from passing
// for a participant who has left.
TEST_F(RoomServiceTest, NotFoundAndHTTPErrors) {
  // GetParticipant not found: success without UpdateParticipant.
  server.setScript([](const Recorded&) { return Reply{404, R"({"Code":"not_found","msg":"participant not found"})"}; });
  EXPECT_TRUE(moderate("muteCall").ok());
  EXPECT_EQ(methods(), (std::vector<std::string>{kPrefix + "GetParticipant"}));
  EXPECT_TRUE(moderate("disconnectCall").ok());  // not connected: nothing to remove

  // The message names the failing method and the status, and leaves out the server's body. The 302
  // row shows that a redirect is reported as an error and not followed.
  struct Case {
    std::string action;
    int status;
    std::string body, want;
  } cases[] = {
      {"disconnectCall", 401, R"({"code":"unauthenticated"})", "LiveKit RemoveParticipant: HTTP 401"},
      {"disconnectCall", 404, R"({"code":"bad_route"})", "LiveKit RemoveParticipant: HTTP 404"},
      {"muteCall", 404, "not json", "LiveKit GetParticipant: HTTP 404"},
      {"unmuteCall", 404, R"({"code":"NOT_FOUND"})", "LiveKit GetParticipant: HTTP 404"},
      {"muteCall", 500, "", "LiveKit GetParticipant: HTTP 500"},
      {"disconnectCall", 302, "", "LiveKit RemoveParticipant: HTTP 302"},
  };
  for (const auto& c : cases) {
    server.setScript([c](const Recorded&) { return Reply{c.status, c.body}; });
    size_t before = server.requests().size();
    EXPECT_EQ(moderate(c.action).message(), c.want);
    EXPECT_EQ(server.requests().size(), before + 1) << "never retried";
  }
}

// Both tracks are microphones, but the 503 for A ends the action: B gets no request and
// UpdateParticipant is not sent, so the caller sees an error with the permission still unchanged.
TEST_F(RoomServiceTest, MuteStopsAtFirstFailedTrack) {
  server.setScript([](const Recorded& r) {
    if (r.target == kPrefix + "GetParticipant")
      return Reply{200, R"({"permission":{"canPublishSources":[2]},"tracks":[{"sid":"A","source":2},{"sid":"B","source":2}]})"};
    if (r.target == kPrefix + "MutePublishedTrack") return Reply{503, "{}"};
    return Reply{200, "{}"};
  });
  EXPECT_EQ(moderate("muteCall").message(), "LiveKit MutePublishedTrack: HTTP 503");
  EXPECT_EQ(methods(), (std::vector<std::string>{kPrefix + "GetParticipant", kPrefix + "MutePublishedTrack"}));
}

// Trailing slashes of the configured URL are dropped before the method path is added, while a real
// path stays in front: "///" adds nothing and "/sfu/" gives "/sfu" followed by the prefix.
TEST_F(RoomServiceTest, DisconnectBodyAndURLForms) {
  ASSERT_TRUE(moderate("disconnectCall").ok());
  EXPECT_EQ(server.requests().back().target, kPrefix + "RemoveParticipant");
  EXPECT_EQ(lastBody(), R"({"identity":"acct1","room":")" + kRoom + R"("})");

  configure(server.url("ws", "///"));
  ASSERT_TRUE(moderate("disconnectCall").ok());
  EXPECT_EQ(server.requests().back().target, kPrefix + "RemoveParticipant");

  configure(server.url("ws", "/sfu/"));
  ASSERT_TRUE(moderate("disconnectCall").ok());
  EXPECT_EQ(server.requests().back().target, "/sfu" + kPrefix + "RemoveParticipant");
}

// For a host with the cloud suffix the body gains revokeTokenTs, the clock in whole seconds:
// 1767268800000 ms gives 1767268800. The plain host in the previous test gets a body without it.
TEST_F(RoomServiceTest, CloudHostGetsRevokeTimestamp) {
  // Reach a cloud host name through the stand-in acting as an HTTP proxy.
  const char* old = std::getenv("http_proxy");
  // Copied at once, because changing the environment may invalidate the pointer getenv returned.
  // From here on old serves just to tell whether the variable was set.
  std::string saved = old ? old : "";
  support::setEnv("http_proxy", "http://127.0.0.1:" + std::to_string(server.port()));
  // An exemption list in the environment could make the client bypass the proxy and look up the
  // real host name.
  support::unsetEnv("no_proxy");
  configure(std::string("ws://Team") + TARVELO_MEDIA_CLOUD_SUFFIX);
  base::Status st = moderate("disconnectCall");
  // The proxy is put back before the ASSERT below, which leaves the test on failure and would
  // otherwise leave later tests going through a proxy that has gone.
  if (old) support::setEnv("http_proxy", saved); else support::unsetEnv("http_proxy");
  ASSERT_TRUE(st.ok()) << st.message();
  auto r = server.requests().back();
  // A client sends a proxy the absolute URL as the target, which shows both the host that was
  // meant and the switch from ws to http.
  EXPECT_EQ(r.target, std::string("http://Team") + TARVELO_MEDIA_CLOUD_SUFFIX + kPrefix + "RemoveParticipant");
  EXPECT_EQ(r.body, R"({"identity":"acct1","revokeTokenTs":1767268800,"room":")" + kRoom + R"("})");
}

// The reply is held for 8000 ms, longer than moderate waits. The bounds of 4900 and 7900 ms show
// that it gives up by itself after about five seconds and before the reply arrives.
TEST_F(RoomServiceTest, DeadlineAndCancellation) {
  server.setScript([](const Recorded&) { return Reply{200, "{}", std::chrono::milliseconds(8000)}; });
  auto start = std::chrono::steady_clock::now();
  base::Status st = moderate("disconnectCall");
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(st.ok());
  EXPECT_GE(took, std::chrono::milliseconds(4900));
  EXPECT_LT(took, std::chrono::milliseconds(7900));
  EXPECT_EQ(server.requests().size(), 1u);

  // The caller's own context bounds it further.
  auto ctx = base::Context::background();
  // With the context cancelled beforehand, moderate returns before sending, so the request count
  // stays at 1.
  ctx->cancel();
  EXPECT_EQ(m.moderate(ctx, kRoom, "acct1", "muteCall").message(), "context canceled");
  EXPECT_EQ(server.requests().size(), 1u);
  start = std::chrono::steady_clock::now();
  // The shorter limit wins: 300 ms from the caller ends the call well before moderate's own limit
  // of about five seconds.
  st = m.moderate(base::Context::background()->withTimeout(std::chrono::milliseconds(300)), kRoom, "acct1", "muteCall");
  EXPECT_FALSE(st.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000));
}

TEST_F(RoomServiceTest, UnreachableServerFails) {
  // No server is expected on this port, so the connection itself fails. That must come back as an
  // error Status, unlike the not_found answer, which counts as success.
  configure("ws://127.0.0.1:1");
  EXPECT_FALSE(moderate("disconnectCall").ok());
  EXPECT_FALSE(moderate("muteCall").ok());
}

}  // namespace
