// Moderation of the rooms service with a media server: the media room is told first,
// and the room changes only when the media server confirmed.
#include <gtest/gtest.h>

#include <set>

#include "base/clock.h"
#include "server/media/media_server.h"
#include "server/rooms/media_bridge.h"
#include "server/rooms/service.h"
#include "tests/server/media/fake_media_server.h"

namespace {

using namespace media_test;

// Builds a rooms service with one prepared room and a media server at an address the test chooses.
// Call start first; membership then acts as the owner and inCall as the moderator, and both return
// an Outcome whose code 0 with an empty text means success.
class MediaModerationTest : public ::testing::Test {
 protected:
  base::ManualClock clock;
  FakeMediaServer fake{okJson};
  std::unique_ptr<rooms::Service> service;
  const std::string key = "0123456789abcdef0123456789abcdef";

  // Taking the URL as a parameter lets a test aim at the recording stub or at an address where
  // nothing answers. The service and its bridge share the same media server object.
  void start(const std::string& url) {
    auto m = std::make_shared<media::mediaServer>();
    m->URL = url;
    m->Origin = url;
    m->Key = "key";
    m->Secret = std::string(32, 's');
    m->clock = &clock;
    rooms::Room room;
    room.Name = "Sala";
    room.Calls = {"Geral", "Outra"};
    // The version is part of the media room name through callKey, so the two calls get different
    // names and tests can tell which one was addressed.
    room.CallVersions = {{"Geral", "v1"}, {"Outra", "v7"}};
    room.Users = {{"owner", {"Dona", "owner"}}, {"mod", {"Mod", "moderator"}}, {"t", {"Alvo", "member"}},
                  {"idle", {"Parado", "member"}}};
    // The target has two tabs, each in a different call, so removing the person has to reach two
    // media rooms. The idle person has a tab but no call.
    room.Members["tabT1"].AccountID = "t";
    room.Members["tabT1"].Call = "Geral";
    room.Members["tabT2"].AccountID = "t";
    room.Members["tabT2"].Call = "Outra";
    room.Members["tabIdle"].AccountID = "idle";
    rooms::Rooms all;
    all[key] = std::move(room);
    service = std::make_unique<rooms::Service>(std::move(all), "", m, nullptr, nullptr, clock);
    service->setMediaBridge(rooms::bridgeFor(m));
  }
  // The room (read between actions; the reference outlives the lock).
  rooms::Room& room() {
    // Needs start to have run, since the service does not exist before it.
    base::MutexLock l(service->mutex());
    return service->rooms().at(key);
  }
  rooms::Input input(const std::string& action, const std::string& target, const std::string& call = "") {
    rooms::Input in;
    in.Action = action;
    in.Target = target;
    in.Call = call;
    // Set for every action, so a move always lands in "Outra".
    in.Destination = "Outra";
    in.Minutes = 5;
    return in;
  }
  rooms::Outcome membership(const std::string& action, const std::string& target) {
    // Fetched before the lock is taken, because room() locks the same mutex itself.
    rooms::Room& r = room();
    base::MutexLock l(service->mutex());
    return service->moderateMembership(key, r, "owner", "owner", input(action, target));
  }
  rooms::Outcome inCall(const std::string& action, const std::string& target, const std::string& call) {
    rooms::Room& r = room();
    base::MutexLock l(service->mutex());
    return service->moderate(key, r, "mod", "moderator", input(action, target, call));
  }
};

// While the person is in a call, an unconfirmed removal must leave users, members, expulsions and
// timeouts untouched. The idle person is in no call, so there is nothing to confirm and the kick
// goes through.
TEST_F(MediaModerationTest, UnreachableMediaServerBlocksKickButNotOfIdlePerson) {
  // Port 1 on loopback stands for a media server that cannot be reached.
  start("ws://127.0.0.1:1");
  EXPECT_EQ(membership("kickMember", "t"), (rooms::Outcome{502, "O servidor de voz não confirmou a remoção."}));
  EXPECT_EQ(room().Users.count("t"), 1u);
  EXPECT_EQ(room().Members.count("tabT1"), 1u);
  EXPECT_EQ(room().Expelled.count("t"), 0u);
  EXPECT_EQ(membership("timeoutMember", "t").first, 502);
  EXPECT_TRUE(room().Timeouts.empty());
  EXPECT_EQ(room().Members.at("tabT1").Call, "Geral");

  EXPECT_EQ(membership("kickMember", "idle"), (rooms::Outcome{0, ""}));
  EXPECT_EQ(room().Users.count("idle"), 0u);
  EXPECT_TRUE(room().Expelled.at("idle"));
}

TEST_F(MediaModerationTest, KickDisconnectsEveryCallOfThePerson) {
  start(fake.url("ws"));
  ASSERT_EQ(membership("banMember", "t"), (rooms::Outcome{0, ""}));
  auto reqs = fake.requests();
  // One removal per call the person is in, "Geral" and "Outra".
  ASSERT_EQ(reqs.size(), 2u);
  // A set, so that the test does not depend on the order in which the calls are handled.
  std::set<std::string> bodies;
  for (const auto& r : reqs) {
    EXPECT_EQ(r.target, kPrefix + "RemoveParticipant");
    bodies.insert(r.body);
  }
  EXPECT_EQ(bodies, (std::set<std::string>{
                        R"({"identity":"t","room":")" + media::mediaRoomName(key, media::callKey("Geral", "v1")) + "\"}",
                        R"({"identity":"t","room":")" + media::mediaRoomName(key, media::callKey("Outra", "v7")) + "\"}"}));
  EXPECT_EQ(room().Bans.count("t"), 1u);
  EXPECT_EQ(room().Members.count("tabT1"), 0u);
}

TEST_F(MediaModerationTest, CallActionsTellTheMediaRoomFirst) {
  start(fake.url("ws"));
  // Muting reads the participant before changing it, so GetParticipant needs a believable answer
  // with permissions and a track; other methods get an empty object.
  fake.setScript([](const Recorded& r) {
    if (r.target == kPrefix + "GetParticipant")
      return Reply{200, R"({"permission":{"canPublishSources":[2,1]},"tracks":[{"sid":"TR","source":2}]})"};
    return Reply{200, "{}"};
  });
  ASSERT_EQ(inCall("muteCall", "t", "Geral"), (rooms::Outcome{0, ""}));
  EXPECT_TRUE(room().CallMutes.at("Geral").at("t"));
  auto reqs = fake.requests();
  // Three calls make up one mute: the first identifies the person and the media room, and the last
  // is the UpdateParticipant that changes the permissions.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].body,
            R"({"identity":"t","room":")" + media::mediaRoomName(key, media::callKey("Geral", "v1")) + "\"}");
  EXPECT_EQ(reqs[2].target, kPrefix + "UpdateParticipant");

  // A refusal changes nothing.
  fake.setScript([](const Recorded&) { return Reply{500, "{}"}; });
  // The steps build on each other: the mute made above must still stand after this failed unmute.
  EXPECT_EQ(inCall("unmuteCall", "t", "Geral"),
            (rooms::Outcome{502, "O servidor de voz não confirmou a moderação. Tente novamente."}));
  EXPECT_TRUE(room().CallMutes.at("Geral").at("t"));
  EXPECT_EQ(inCall("disconnectCall", "t", "Outra").first, 502);
  EXPECT_EQ(room().Members.at("tabT2").Call, "Outra");

  // Garbage from the media server is a refusal too.
  fake.setScript([](const Recorded&) { return Reply{200, "<html>"}; });
  // The status is 200 but the body is not JSON, so a good status alone is not taken as
  // confirmation.
  EXPECT_EQ(inCall("muteCall", "t", "Outra").first, 502);
  // Still just the one mute from the first step, with no entry started for "Outra".
  EXPECT_EQ(room().CallMutes.at("Geral").size(), 1u);
  EXPECT_EQ(room().CallMutes.count("Outra"), 0u);

  // A move is a disconnect on the media server.
  fake.setScript(okJson);
  // The tab is still in "Geral" because nothing has moved it so far. Once the removal is
  // confirmed, both Call and MovedCall name the destination.
  ASSERT_EQ(inCall("moveCall", "t", "Geral"), (rooms::Outcome{0, ""}));
  EXPECT_EQ(fake.requests().back().target, kPrefix + "RemoveParticipant");
  EXPECT_EQ(room().Members.at("tabT1").Call, "Outra");
  EXPECT_EQ(room().Members.at("tabT1").MovedCall, "Outra");
}

}  // namespace
