/*
 * Checks how the media server settings are read and what is derived from them: the origin, the
 * HTTP base address, room names, publishing rights and signed tokens. configuredMediaServer takes
 * a lookup function, so the tests feed it a map and leave the process environment alone. It yields
 * a server, no server at all, or an error. The token tests fill in a mediaServer by hand with a
 * fixed clock, which makes the payload predictable byte for byte.
 */
#include <gtest/gtest.h>

#include <map>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "base/clock.h"
#include "base/codec.h"
#include "base/crypto.h"
#include "server/media/media_server.h"
#include "tests/support/jwt.h"

namespace {

namespace json = boost::json;

// Exactly 32 characters, the shortest secret accepted; KeyAndSecretRules shows that 31 are
// refused.
const std::string kSecret(32, 's');

// An absent name yields an empty string, so code using this lookup cannot tell an unset variable
// from an empty one. The map is captured by value because the lambda outlives the parameter.
media::EnvLookup envOf(std::map<std::string, std::string> vars) {
  return [vars](const char* name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
}

// Folds the three outcomes into one string so that tables can compare them: "ok" for a server,
// "none" for success without one, otherwise the error text. On an error the output pointer must
// still be null.
std::string readError(const std::string& url, const std::string& key = "k",
                      const std::string& secret = kSecret) {
  std::shared_ptr<const media::mediaServer> m;
  base::Status st = media::configuredMediaServer(
      m, envOf({{"TARVELO_SFU_URL", url}, {"TARVELO_SFU_KEY", key}, {"TARVELO_SFU_SECRET", secret}}));
  if (st.ok()) return m ? "ok" : "none";
  EXPECT_EQ(m, nullptr);
  return st.message();
}

// The URL decides whether media is configured at all. Without it the key and secret are not
// judged, so even a secret that is too short gives success and a null pointer.
TEST(MediaSettings, NoURLMeansNoMediaServerWhateverTheKeys) {
  std::shared_ptr<const media::mediaServer> m;
  EXPECT_TRUE(media::configuredMediaServer(m, envOf({{"TARVELO_SFU_KEY", "k"}, {"TARVELO_SFU_SECRET", kSecret}})).ok());
  EXPECT_EQ(m, nullptr);
  // An empty URL is the same as an unset one, even with bad keys.
  EXPECT_EQ(readError("", "", "short"), "none");
}

// Unencrypted ws passes for loopback hosts alone: the exact word localhost, 127.x.y.z written with
// four parts, [::1] and its IPv4-mapped form. The match is literal, so LOCALHOST, 127.1 and
// localhost.example.com are told to use WSS.
TEST(MediaSettings, AcceptsAndRejectsURLs) {
  const std::string invalid = "TARVELO_SFU_URL inválida";
  const std::string needWSS = "Use WSS para instâncias de mídia remotas";
  struct Case {
    std::string url, want;
  } cases[] = {
      {"wss://media.example.com", "ok"},
      {"wss://media.example.com:7443/sfu/", "ok"},
      {"ws://localhost", "ok"},
      {"ws://localhost:7880", "ok"},
      {"ws://127.0.0.1", "ok"},
      {"ws://127.0.0.1:7880", "ok"},
      {"ws://127.9.8.7:7880", "ok"},
      {"ws://[::1]:7880", "ok"},
      {"ws://[::1]", "ok"},
      {"ws://10.0.0.5:7880", needWSS},
      {"ws://192.168.1.2", needWSS},
      {"ws://8.8.8.8", needWSS},
      {"ws://media.example.com", needWSS},
      {"ws://localhost.example.com", needWSS},
      {"https://media.example.com", needWSS},
      {"http://localhost:7880", needWSS},
      {"wss://user:pw@media.example.com", invalid},
      {"wss://user@media.example.com", invalid},
      {"wss://@media.example.com", invalid},
      {"wss://media.example.com/?", "ok"},
      {"wss://media.example.com#", "ok"},
      {"ws://[::ffff:127.0.0.1]:7880", "ok"},
      {"ws://LOCALHOST", needWSS},
      {"ws://127.1", needWSS},
      {"ftp://localhost", needWSS},
      {"wss://media.example.com/?x=1", invalid},
      {"wss://media.example.com/#frag", invalid},
      {"ws://:7880", invalid},
      {"wss://", invalid},
      {"not a url", invalid},
      {"ws://localhost:./@media.example.com/", invalid},
      {"wss://media.example.com:x/", invalid},
  };
  for (const auto& c : cases) EXPECT_EQ(readError(c.url), c.want) << c.url;
}

// The key must not be empty and the secret needs 32 characters; both failures share one message.
// 31 and 32 are the two sides of the limit.
TEST(MediaSettings, KeyAndSecretRules) {
  const std::string need =
      "Configure TARVELO_SFU_KEY e TARVELO_SFU_SECRET com pelo menos 32 caracteres no segredo";
  EXPECT_EQ(readError("wss://m.example.com", "k", std::string(31, 's')), need);
  EXPECT_EQ(readError("wss://m.example.com", "", kSecret), need);
  EXPECT_EQ(readError("wss://m.example.com", "k", std::string(32, 's')), "ok");
  // The scheme is checked before the keys.
  EXPECT_EQ(readError("ws://m.example.com", "", ""), "Use WSS para instâncias de mídia remotas");
}

TEST(MediaSettings, URLAndOrigin) {
  struct Case {
    std::string url, wantURL, wantOrigin, wantBase;
  } cases[] = {
      {"wss://media.example.com", "wss://media.example.com", "wss://media.example.com", "https://media.example.com"},
      {"WSS://media.example.com:7443/sfu/", "wss://media.example.com:7443/sfu/", "wss://media.example.com:7443",
       "https://media.example.com:7443/sfu"},
      {"ws://[::1]:7880//", "ws://[::1]:7880//", "ws://[::1]:7880", "http://[::1]:7880"},
      {"ws://localhost:7880", "ws://localhost:7880", "ws://localhost:7880", "http://localhost:7880"},
  };
  for (const auto& c : cases) {
    std::shared_ptr<const media::mediaServer> m;
    ASSERT_TRUE(media::configuredMediaServer(
                    m, envOf({{"TARVELO_SFU_URL", c.url}, {"TARVELO_SFU_KEY", "key"}, {"TARVELO_SFU_SECRET", kSecret}}))
                    .ok())
        << c.url;
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->URL, c.wantURL);
    EXPECT_EQ(m->Origin, c.wantOrigin);
    EXPECT_EQ(m->Key, "key");
    EXPECT_EQ(m->Secret, kSecret);
    EXPECT_EQ(m->serviceBase(), c.wantBase);
  }
}

// The name depends on nothing but the scope and the call key, so the same call leads to the same
// room without being stored. A change of one character in the scope or the version gives another
// room.
TEST(MediaRoomName, StableHexAndSensitiveToEveryByte) {
  std::string a = media::mediaRoomName("roomkey", media::callKey("Geral", "v1"));
  EXPECT_EQ(a, media::mediaRoomName("roomkey", media::callKey("Geral", "v1")));
  EXPECT_TRUE(base::isLowerHex(a, 32));
  EXPECT_NE(a, media::mediaRoomName("roomkey", media::callKey("Geral", "v2")));
  EXPECT_NE(a, media::mediaRoomName("roomkez", media::callKey("Geral", "v1")));
  // The zero byte separates the call from its version: no two splits collide.
  EXPECT_NE(media::mediaRoomName("r", media::callKey("ab", "c")), media::mediaRoomName("r", media::callKey("a", "bc")));
  // The length is given explicitly because building the string from the literal alone would stop
  // at the zero byte: 5 + 1 + 2 = 8.
  EXPECT_EQ(media::callKey("Geral", "v1"), std::string("Geral\0v1", 8));
  // Definition: first 16 bytes of SHA-256 over scope "/" key.
  base::Digest d = base::sha256("private/abc");
  // Half of the 32-byte digest is kept, which gives the 32 hex characters checked above.
  EXPECT_EQ(media::mediaRoomName("private", "abc"),
            base::hexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), 16)));
}

// The first flag removes the microphone and the second adds the camera. Screen sharing with its
// sound stays in all four combinations, so a participant without a microphone can still present.
TEST(MediaGrant, SourcesTable) {
  using V = std::vector<std::string>;
  EXPECT_EQ(media::participantSources(false, false), (V{"screen_share", "screen_share_audio", "microphone"}));
  EXPECT_EQ(media::participantSources(false, true), (V{"screen_share", "screen_share_audio", "microphone", "camera"}));
  EXPECT_EQ(media::participantSources(true, true), (V{"screen_share", "screen_share_audio", "camera"}));
  EXPECT_EQ(media::participantSources(true, false), (V{"screen_share", "screen_share_audio"}));
}

// A token's parts; the decoding itself is checked once, here.
support::Jwt decode(const std::string& token) {
  support::Jwt d = support::decodeJwt(token);
  EXPECT_TRUE(d.wellFormed) << "not three URL-safe unpadded parts: " << token;
  return d;
}

// The clock starts 123 ms past a full second, so the payloads also show that token times are cut
// to whole seconds.
class TokenTest : public ::testing::Test {
 protected:
  base::ManualClock clock{base::fromUnixMillis(1767268800123)};  // 2026-01-01T12:00:00.123Z
  media::mediaServer m;
  void SetUp() override {
    m.URL = "wss://media.example.com";
    m.Origin = "wss://media.example.com";
    m.Key = "APIkey";
    m.Secret = "0123456789abcdef0123456789abcdef";
    m.clock = &clock;
  }
};

TEST_F(TokenTest, ParticipantTokenExactBytes) {
  std::string token;
  ASSERT_TRUE(m.issue("roomkey", media::callKey("Geral", "v1"), "acct1", false, "Ana <3", true, token).ok());
  support::Jwt d = decode(token);
  EXPECT_TRUE(d.signedWith(m.Secret));
  EXPECT_EQ(d.header, R"({"alg":"HS256","typ":"JWT"})");
  std::string room = media::mediaRoomName("roomkey", media::callKey("Geral", "v1"));
  EXPECT_EQ(d.payload,
            R"({"exp":1767268920,"iss":"APIkey","name":"Ana \u003c3","nbf":1767268795,"sub":"acct1","video":{)"
            R"("canPublish":true,"canPublishData":false,"canPublishSources":["screen_share","screen_share_audio",)"
            R"("microphone","camera"],"canSubscribe":true,"room":")" +
                room + R"(","roomJoin":true}})");
  json::value claims = json::parse(d.payload);
  // 120 seconds of validity plus the 5 seconds of backdating.
  EXPECT_EQ(claims.at("exp").as_int64() - claims.at("nbf").as_int64(), 125);
  // A different secret does not verify.
  EXPECT_FALSE(decode(token).signedWith(std::string(32, 'x')));
}

// Locking removes the microphone from the grant but leaves the right to join. The admin form is
// the opposite: it names a room and roomAdmin, without roomJoin or publishing rights, so it does
// not serve to enter a call.
TEST_F(TokenTest, LockedParticipantAndAdminForms) {
  std::string token;
  ASSERT_TRUE(m.issue("roomkey", "call", "acct1", true, "", false, token).ok());
  json::value claims = json::parse(decode(token).payload);
  EXPECT_EQ(json::serialize(claims.at("video").at("canPublishSources")), R"(["screen_share","screen_share_audio"])");
  EXPECT_EQ(claims.at("name").as_string(), "");  // written even when empty

  ASSERT_TRUE(m.signedToken(media::kRoomServiceIdentity, "", media::adminGrant("abc"), token).ok());
  EXPECT_EQ(decode(token).payload,
            R"({"exp":1767268920,"iss":"APIkey","name":"","nbf":1767268795,"sub":"tarvelo-room-service",)"
            R"("video":{"room":"abc","roomAdmin":true}})");

  // The clock is read when a token is signed, so nbf moves by the same 60 seconds, from 1767268795
  // to 1767268855.
  clock.advance(std::chrono::seconds(60));
  ASSERT_TRUE(m.signedToken("x", "y", media::participantGrant("r", {"microphone"}), token).ok());
  claims = json::parse(decode(token).payload);
  EXPECT_EQ(claims.at("nbf").as_int64(), 1767268855);
  EXPECT_EQ(json::serialize(claims.at("video")),
            R"({"canPublish":true,"canPublishData":false,"canPublishSources":["microphone"],"canSubscribe":true,"room":"r","roomJoin":true})");
}

}  // namespace
