// Moderation inside calls and of membership, with and without a media server.
#include "room_fixture.h"

namespace rooms::testing {
namespace {

// Sets up ana as owner and bia as a plain member of a room with three calls: "Geral" and "Outra",
// open to both, and "Staff", which bia cannot enter.
class ModerationTest : public RoomsTest {
 protected:
  void SetUp() override {
    RoomsTest::SetUp();
    ana = signIn("ana");
    bia = signIn("bia");
    key = createRoom(ana);
    join(bia, key);
    ASSERT_EQ(act(ana, "newCall", key, "\"name\":\"Outra\"").status(), 200);
    ASSERT_EQ(act(ana, "newCall", key, "\"name\":\"Staff\",\"role\":\"admin\"").status(), 200);
  }
  // Sends an action by ana against bia. A comma always follows the target, so extra must hold at
  // least one field; actions that need none are given a minutes value.
  http::Response moderate(const std::string& action, const std::string& extra) {
    return act(ana, action, key, "\"target\":\"bia\"," + extra);
  }
  // Returns the live entry of a tab and throws if the tab is no longer in the room.
  Member& tab(const Tab& t) { return room(key).Members.at(t.key); }
  Tab ana, bia;
  std::string key;
};

// The lock is kept per call and account, not per tab. It survives leaving the call, applies to a
// tab that enters later, and ends only when it is lifted.
TEST_F(ModerationTest, MicrophoneLockFollowsTheAccountInTheCall) {
  Tab bia2 = secondTab(bia);
  poll(bia2, key);
  ASSERT_EQ(act(bia, "call", key, "\"call\":\"Geral\"").status(), 200);
  // bia is in "Geral", so a lock in "Outra" finds nobody. That differs from naming a call that
  // does not exist, which the loop below tries.
  http::Response w = moderate("muteCall", "\"call\":\"Outra\"");
  EXPECT_EQ(w.status(), 404);
  EXPECT_EQ(error(w), "A pessoa já saiu dessa chamada.");
  for (std::string call : {"", "Nenhuma"}) EXPECT_EQ(error(moderate("muteCall", "\"call\":\"" + call + "\"")), "Chamada indisponível.");

  w = moderate("muteCall", "\"call\":\"Geral\"");
  EXPECT_EQ(w.body(), "{}\n");
  EXPECT_EQ(w.sentHeaders().get("X-Tarvelo-Voice-Changed"), key);
  EXPECT_TRUE(poll(bia, key).at("micLocked").as_bool());
  // Leaving and coming back keeps the lock; another tab of the account gets it too.
  ASSERT_EQ(act(bia, "call", key, "\"call\":\"\"").status(), 200);
  EXPECT_EQ(act(bia, "call", key, "\"call\":\"Geral\"").body(), "{\"micLocked\":true}\n");
  EXPECT_EQ(act(bia2, "call", key, "\"call\":\"Geral\"").body(), "{\"micLocked\":true}\n");
  ASSERT_EQ(moderate("unmuteCall", "\"call\":\"Geral\"").status(), 200);
  EXPECT_FALSE(poll(bia, key).at("micLocked").as_bool());
  // Locks live in memory only and must not reach the saved file.
  EXPECT_EQ(fileBytes().find("CallMutes"), std::string::npos);
}

// Moving and disconnecting act on all tabs the account has in the call. Each leaves a notice on
// the tab, MovedCall or RemovedCall, which the next poll reports.
TEST_F(ModerationTest, MoveAndDisconnect) {
  Tab bia2 = secondTab(bia);
  poll(bia2, key);
  ASSERT_EQ(act(bia, "call", key, "\"call\":\"Geral\"").status(), 200);
  ASSERT_EQ(act(bia2, "call", key, "\"call\":\"Geral\"").status(), 200);
  ASSERT_EQ(act(ana, "call", key, "\"call\":\"Geral\"").status(), 200);
  // Puts an offer in bia's queue; it belongs to the old call and has to be gone after the move.
  ASSERT_EQ(act(ana, "signal", key, "\"to\":\"" + base::publicID(bia.key) + "\",\"type\":\"offer\"").status(), 200);

  // The destinations are the call bia is already in, one that does not exist, and one that ana can
  // enter but bia cannot. Access is needed on both sides.
  for (std::string dest : {"Geral", "Nenhuma", "Staff"}) {
    http::Response w = moderate("moveCall", "\"call\":\"Geral\",\"destination\":\"" + dest + "\"");
    EXPECT_EQ(w.status(), 403) << dest;
    EXPECT_EQ(error(w), "Você e a outra pessoa precisam ter acesso ao canal de destino.") << dest;
  }
  ASSERT_EQ(moderate("moveCall", "\"call\":\"Geral\",\"destination\":\"Outra\"").status(), 200);
  for (const Tab* t : {&bia, &bia2}) {
    EXPECT_EQ(tab(*t).Call, "Outra");
    EXPECT_EQ(tab(*t).MovedCall, "Outra");
    EXPECT_EQ(tab(*t).RemovedCall, "");
  }
  EXPECT_TRUE(tab(bia).Pending.empty());
  json::value v = poll(bia, key);
  EXPECT_EQ(v.at("movedCall").as_string(), "Outra");

  ASSERT_EQ(moderate("disconnectCall", "\"call\":\"Outra\"").status(), 200);
  EXPECT_EQ(tab(bia).Call, "");
  EXPECT_EQ(tab(bia).RemovedCall, "Outra");
  // The new notice replaces the old one, so a tab is never told about both a move and a removal.
  EXPECT_EQ(tab(bia).MovedCall, "");
  EXPECT_EQ(poll(bia2, key).at("removedCall").as_string(), "Outra");
  // The next "call" clears both notices.
  ASSERT_EQ(act(bia, "call", key, "\"call\":\"\"").status(), 200);
  EXPECT_EQ(tab(bia).RemovedCall, "");
}

// Without a media server a call holds four tabs, and a move has to respect that as well.
TEST_F(ModerationTest, MoveIntoAFullPeerToPeerCall) {
  Tab cai = signIn("cai");
  join(cai, key);
  ASSERT_EQ(act(bia, "call", key, "\"call\":\"Geral\"").status(), 200);
  std::vector<Tab> others;
  // All three tabs belong to cai, which shows that the limit counts tabs and not accounts.
  for (int i = 0; i < 3; ++i) {
    others.push_back(secondTab(cai));
    poll(others.back(), key);
    ASSERT_EQ(act(others.back(), "call", key, "\"call\":\"Outra\"").status(), 200);
  }
  ASSERT_EQ(moderate("moveCall", "\"call\":\"Geral\",\"destination\":\"Outra\"").status(), 200);  // 3 + 1
  // bia's first tab is already in "Outra", the fourth there. Only this new tab is in "Geral", and
  // moving it would make five.
  Tab bia2 = secondTab(bia);
  poll(bia2, key);
  ASSERT_EQ(act(bia2, "call", key, "\"call\":\"Geral\"").status(), 200);
  http::Response w = moderate("moveCall", "\"call\":\"Geral\",\"destination\":\"Outra\"");  // 4 + 1
  EXPECT_EQ(w.status(), 409);
  EXPECT_EQ(error(w), "Esta chamada já atingiu o limite de participantes.");
}

TEST_F(ModerationTest, TimeoutRules) {
  ASSERT_EQ(act(bia, "call", key, "\"call\":\"Geral\"").status(), 200);
  // The value 10 lies between two accepted ones, 5 and 60, yet is refused: durations come from a
  // fixed set, not from a range.
  for (int minutes : {0, 10, -5}) {
    http::Response w = moderate("timeoutMember", "\"minutes\":" + std::to_string(minutes));
    EXPECT_EQ(w.status(), 400);
    EXPECT_EQ(error(w), "Escolha uma duração válida.");
  }
  EXPECT_UNDONE(moderate("timeoutMember", "\"minutes\":60"), "Não foi possível salvar a moderação.");
  // The undone timeout must also put bia back into the call, since a saved one takes her out.
  EXPECT_EQ(tab(bia).Call, "Geral");
  ASSERT_EQ(moderate("timeoutMember", "\"minutes\":60").status(), 200);
  // The room stores the end of the timeout in seconds: 60 minutes add 3600, and the 5 minutes
  // below add 300.
  EXPECT_EQ(room(key).Timeouts.at("bia"), base::unixSeconds(clock.now()) + 3600);
  EXPECT_EQ(tab(bia).Call, "");
  EXPECT_EQ(tab(bia).RemovedCall, "Geral");
  ASSERT_EQ(moderate("timeoutMember", "\"minutes\":5").status(), 200);  // a later, shorter one replaces it
  EXPECT_EQ(room(key).Timeouts.at("bia"), base::unixSeconds(clock.now()) + 300);
  ASSERT_EQ(moderate("clearTimeoutMember", "\"minutes\":0").status(), 200);
  EXPECT_FALSE(room(key).Timeouts.count("bia"));
  EXPECT_EQ(act(bia, "call", key, "\"call\":\"Geral\"").status(), 200);
}

// A ban removes the account, its tabs and its timeout, and keeps the name and role in Bans.
// Lifting it does not bring the person back: they stay expelled until they join again.
TEST_F(ModerationTest, KickBanAndUnban) {
  Tab bia2 = secondTab(bia);
  poll(bia2, key);
  // The timeout is there so that the ban has one to clear.
  ASSERT_EQ(moderate("timeoutMember", "\"minutes\":5").status(), 200);
  EXPECT_UNDONE(moderate("banMember", "\"minutes\":0"), "Não foi possível salvar a moderação.");
  EXPECT_TRUE(room(key).Members.count(bia.key));

  ASSERT_EQ(moderate("banMember", "\"minutes\":0").status(), 200);
  EXPECT_FALSE(room(key).Users.count("bia"));
  EXPECT_FALSE(room(key).Timeouts.count("bia"));
  EXPECT_TRUE(room(key).Expelled.at("bia"));
  EXPECT_EQ(room(key).Bans.at("bia"), (RoomUser{"bia", "member"}));
  EXPECT_FALSE(room(key).Members.count(bia.key));
  EXPECT_FALSE(room(key).Members.count(bia2.key));
  EXPECT_EQ(poll(ana, key).at("bans"), json::parse("{\"bia\":{\"name\":\"bia\",\"role\":\"member\"}}"));

  ASSERT_EQ(moderate("unbanMember", "\"minutes\":0").status(), 200);
  EXPECT_FALSE(room(key).Bans.count("bia"));
  // The expulsion mark outlives the ban, which is why the poll below is still refused and why
  // joining has to clear it.
  EXPECT_TRUE(room(key).Expelled.at("bia"));
  EXPECT_EQ(error(moderate("unbanMember", "\"minutes\":0")), "Seu cargo não permite essa ação.");
  EXPECT_EQ(act(bia, "poll", key).status(), 403);
  join(bia, key);
  EXPECT_FALSE(room(key).Expelled.count("bia"));
}

// Each row checks one membership action whose save fails. The prepare step is saved for real
// first, because lifting a ban or a timeout needs one to lift.
TEST_F(ModerationTest, FailedSavesOfMembershipActionsAreUndone) {
  struct Case {
    std::string prepare, action;
    int minutes;
  } cases[] = {
      {"", "kickMember", 0},
      {"timeoutMember", "clearTimeoutMember", 0},
      {"banMember", "unbanMember", 0},
      {"", "timeoutMember", 5},
  };
  for (const auto& c : cases) {
    if (!c.prepare.empty()) {
      ASSERT_EQ(moderate(c.prepare, "\"minutes\":5").status(), 200) << c.prepare;
    }
    EXPECT_UNDONE(moderate(c.action, "\"minutes\":" + std::to_string(c.minutes)), "Não foi possível salvar a moderação.");
    // Back to a plain member for the next row.
    base::MutexLock l(svc->mutex());
    // The room is reset by hand under the mutex, since the prepared ban or timeout is still there
    // after the undone action. The ban also took bia out of Users, so her entry is written again.
    lockedRoom(key).Bans.erase("bia");
    lockedRoom(key).Timeouts.erase("bia");
    lockedRoom(key).Expelled.erase("bia");
    lockedRoom(key).Users["bia"] = RoomUser{"bia", "member"};
    // Saving makes the file match the reset before the next row. The lock ends with the loop body,
    // ahead of that row's requests.
    ASSERT_TRUE(svc->save().ok());
  }
}

TEST_F(ModerationTest, CallTheActorCannotAccessIsUnavailable) {
  // "Staff" is for admins: a moderator can act in no call there, whoever the target is.
  Tab caio = signIn("caio");
  join(caio, key);
  setRole(key, "caio", "moderator");
  for (const char* action : {"muteCall", "unmuteCall", "disconnectCall"}) {
    http::Response w = act(caio, action, key, "\"target\":\"bia\",\"call\":\"Staff\"");
    // bia is not in "Staff" either, but the answer is about the call and not about her, so access
    // is checked before the target's presence.
    EXPECT_EQ(w.status(), 404) << action;
    EXPECT_EQ(error(w), "Chamada indisponível.") << action;
  }
  // The destination is open to both, so the refusal comes from the source call alone.
  http::Response w = act(caio, "moveCall", key, "\"target\":\"bia\",\"call\":\"Staff\",\"destination\":\"Geral\"");
  EXPECT_EQ(w.status(), 404);
  EXPECT_EQ(error(w), "Chamada indisponível.");
}

// The media server has to confirm before the room changes. If it refuses, the request ends in 502
// and the state stays as it was.
TEST_F(ModerationTest, MediaServerIsToldFirst) {
  auto fake = std::make_shared<FakeMedia>();
  svc->setMediaBridge(fake);
  ASSERT_EQ(act(bia, "call", key, "\"call\":\"Geral\"").status(), 200);
  ASSERT_EQ(moderate("muteCall", "\"call\":\"Geral\"").status(), 200);
  ASSERT_EQ(moderate("moveCall", "\"call\":\"Geral\",\"destination\":\"Outra\"").status(), 200);
  // A move reaches the media server as a disconnect from the old call; nothing is sent about the
  // destination.
  EXPECT_EQ(fake->calls, (std::vector<std::string>{"muteCall bia Geral", "disconnectCall bia Geral"}));

  fake->refuse = true;
  const std::string before = memoryBytes();
  http::Response w = moderate("disconnectCall", "\"call\":\"Outra\"");
  EXPECT_EQ(w.status(), 502);
  EXPECT_EQ(error(w), "O servidor de voz não confirmou a moderação. Tente novamente.");
  EXPECT_EQ(tab(bia).Call, "Outra");
  // bia is still in "Outra", so the kick has to ask the media server too, and the refusal keeps
  // her in the room.
  w = moderate("kickMember", "\"minutes\":0");
  EXPECT_EQ(w.status(), 502);
  EXPECT_EQ(error(w), "O servidor de voz não confirmou a remoção.");
  EXPECT_TRUE(room(key).Users.count("bia"));
  EXPECT_EQ(memoryBytes(), before);

  // A person in no call is kicked without asking the media server.
  ASSERT_EQ(act(bia, "call", key, "\"call\":\"\"").status(), 200);
  // Empties the record of earlier calls, so that the last check sees the kick alone. The fake
  // still refuses, yet the kick succeeds because it is not asked.
  fake->calls.clear();
  EXPECT_EQ(moderate("kickMember", "\"minutes\":0").status(), 200);
  EXPECT_TRUE(fake->calls.empty());
}

}  // namespace
}  // namespace rooms::testing
