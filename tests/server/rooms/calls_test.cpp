// Calls, the signalling relay, media tokens and the call roster.
#include "room_fixture.h"

namespace rooms::testing {
namespace {

using CallsTest = RoomsTest;

// Takes one tab through entering, entering again, two refused names and leaving. The
// X-Tarvelo-Voice-Changed header names the room when the tab's call really changed, so its absence
// matters as much as its presence.
TEST_F(CallsTest, EnteringAndLeaving) {
  Tab ana = signIn("ana"), bia = signIn("bia");
  std::string key = createRoom(ana);
  join(bia, key);
  ASSERT_EQ(act(ana, "newCall", key, "\"name\":\"Sala 2\"").status(), 200);

  http::Response w = act(bia, "call", key, "\"call\":\"Geral\"");
  EXPECT_EQ(w.body(), "{\"micLocked\":false}\n");
  EXPECT_EQ(w.sentHeaders().get("X-Tarvelo-Voice-Changed"), key);
  w = act(bia, "call", key, "\"call\":\"Geral\"");  // same call: no change
  EXPECT_EQ(w.status(), 200);
  EXPECT_FALSE(w.sentHeaders().has("X-Tarvelo-Voice-Changed"));

  // "geral" differs from the existing "Geral" in letter case alone, so call names are matched
  // exactly; "Nenhuma" was never created. Both get the same refusal.
  for (std::string bad : {"geral", "Nenhuma"}) {
    w = act(bia, "call", key, "\"call\":\"" + bad + "\"");
    EXPECT_EQ(w.status(), 404);
    EXPECT_EQ(error(w), "Chamada indisponível.");
  }
  // An empty name means leaving. The header comes back here because bia was still in Geral: the
  // two refused requests did not take her out of it.
  w = act(bia, "call", key, "\"call\":\"\"");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.sentHeaders().get("X-Tarvelo-Voice-Changed"), key);
  EXPECT_EQ(room(key).Members.at(bia.key).Call, "");
}

TEST_F(CallsTest, FourTabsPerPeerToPeerCall) {
  Tab ana = signIn("ana");
  std::string key = createRoom(ana);
  std::vector<Tab> tabs = {ana};
  // tabs[0] is ana's first tab and tabs[1] to tabs[4] are further tabs of the same account. The
  // limit tested below therefore counts tabs, not accounts. Each new tab polls first, because
  // entering a call requires membership of the room.
  for (int i = 0; i < 4; ++i) {
    tabs.push_back(secondTab(ana));
    poll(tabs.back(), key);
  }
  for (int i = 0; i < 4; ++i) ASSERT_EQ(act(tabs[i], "call", key, "\"call\":\"Geral\"").status(), 200);
  http::Response w = act(tabs[4], "call", key, "\"call\":\"Geral\"");
  EXPECT_EQ(w.status(), 409);
  EXPECT_EQ(error(w), "Esta chamada comporta até quatro pessoas.");
  // The call is full, yet this tab already holds one of the four places, so entering again must
  // not count it a second time.
  EXPECT_EQ(act(tabs[0], "call", key, "\"call\":\"Geral\"").status(), 200);  // already in it

  // Nobody leaves between the 409 and this request, so the fifth tab gets in purely because a
  // media bridge is now set.
  svc->setMediaBridge(std::make_shared<FakeMedia>());
  EXPECT_EQ(act(tabs[4], "call", key, "\"call\":\"Geral\"").status(), 200);
}

TEST_F(CallsTest, TimedOutUserCannotEnterButCanLeave) {
  Tab ana = signIn("ana"), bia = signIn("bia");
  std::string key = createRoom(ana);
  join(bia, key);
  ASSERT_EQ(act(bia, "call", key, "\"call\":\"Geral\"").status(), 200);
  {
    // The timeout is written straight into the room under the service's mutex, and the scope ends
    // before the next request. The value is an absolute time in seconds, 60 past the test clock,
    // not a duration.
    base::MutexLock l(svc->mutex());
    lockedRoom(key).Timeouts["bia"] = base::unixSeconds(clock.now()) + 60;
  }
  // bia is already in Geral, where naming the same call would normally succeed without a change.
  // The 403 shows that the pause is checked even then.
  http::Response w = act(bia, "call", key, "\"call\":\"Geral\"");
  EXPECT_EQ(w.status(), 403);
  EXPECT_EQ(error(w), "A moderação pausou seu acesso às chamadas.");
  // Leaving stays possible during the pause, otherwise a paused user would be stuck in the call.
  EXPECT_EQ(act(bia, "call", key, "\"call\":\"\"").status(), 200);
  clock.advance(std::chrono::seconds(20));
  poll(bia, key);
  clock.advance(std::chrono::seconds(20));
  poll(bia, key);
  // The steps make 20 + 20 + 19 = 59 seconds, one short of the end, so entry is still refused.
  clock.advance(std::chrono::seconds(19));
  EXPECT_EQ(act(bia, "call", key, "\"call\":\"Geral\"").status(), 403);
  clock.advance(std::chrono::seconds(1));  // the pause ends at that second
  // At 60 seconds the clock equals the stored value and entry works, so a timeout blocks only
  // while its value is greater than the current second.
  EXPECT_EQ(act(bia, "call", key, "\"call\":\"Geral\"").status(), 200);
}

TEST_F(CallsTest, SignalRefusals) {
  Tab ana = signIn("ana"), bia = signIn("bia"), cai = signIn("cai");
  std::string key = createRoom(ana);
  join(bia, key);
  join(cai, key);
  ASSERT_EQ(act(ana, "newCall", key, "\"name\":\"Outra\"").status(), 200);
  ASSERT_EQ(act(ana, "call", key, "\"call\":\"Geral\"").status(), 200);
  ASSERT_EQ(act(bia, "call", key, "\"call\":\"Geral\"").status(), 200);
  ASSERT_EQ(act(cai, "call", key, "\"call\":\"Outra\"").status(), 200);
  // This tab is a member of the room through its poll but sits in no call, which makes it the
  // sender for the third case.
  Tab idle = secondTab(ana);
  poll(idle, key);
  // A receiver is addressed by the public ID derived from its tab key, never by the key itself;
  // the case that sends bia's raw key is refused.
  auto to = [](const Tab& t) { return "\"to\":\"" + base::publicID(t.key) + "\""; };

  // The first five rows have a sender or receiver that does not fit: oneself, a tab in another
  // call, a sender outside any call, an unknown ID, a raw key. They share one answer, so the
  // caller cannot tell them apart. The last three reach a valid receiver and vary the type, which
  // is case-sensitive.
  struct Case {
    const Tab* from;
    std::string extra;
    int status;
    std::string error;
  } cases[] = {
      {&ana, to(ana) + ",\"type\":\"offer\"", 409, "Participante indisponível."},
      {&ana, to(cai) + ",\"type\":\"offer\"", 409, "Participante indisponível."},
      {&idle, to(ana) + ",\"type\":\"offer\"", 409, "Participante indisponível."},
      {&ana, "\"to\":\"" + std::string(32, '0') + "\",\"type\":\"offer\"", 409, "Participante indisponível."},
      {&ana, "\"to\":\"" + bia.key + "\",\"type\":\"offer\"", 409, "Participante indisponível."},
      {&ana, to(bia) + ",\"type\":\"Offer\"", 400, "Sinal inválido."},
      {&ana, to(bia) + ",\"type\":\"\"", 400, "Sinal inválido."},
      {&ana, to(bia) + ",\"type\":\"reset\"", 200, ""},
  };
  for (const auto& c : cases) {
    http::Response w = act(*c.from, "signal", key, c.extra);
    EXPECT_EQ(w.status(), c.status) << c.extra;
    if (c.status != 200) {
      EXPECT_EQ(error(w), c.error) << c.extra;
    }
  }

  svc->setMediaBridge(std::make_shared<FakeMedia>());
  // ana and bia still share Geral and the "reset" just went through, so the bridge alone causes
  // this refusal: with shared media, tabs do not signal each other.
  http::Response w = act(ana, "signal", key, to(bia) + ",\"type\":\"offer\"");
  EXPECT_EQ(w.status(), 409);
  EXPECT_EQ(error(w), "Esta instância usa mídia compartilhada.");
}

TEST_F(CallsTest, QueueHolds128SignalsUntilThePoll) {
  Tab ana = signIn("ana"), bia = signIn("bia");
  std::string key = createRoom(ana);
  join(bia, key);
  for (const Tab* t : {&ana, &bia}) ASSERT_EQ(act(*t, "call", key, "\"call\":\"Geral\"").status(), 200);
  // One byte of data per signal keeps the queue far below its byte limit, so the count of 128 is
  // what stops the next one.
  std::string extra = "\"to\":\"" + base::publicID(bia.key) + "\",\"type\":\"ice\",\"data\":1";
  for (int i = 0; i < 128; ++i) ASSERT_EQ(act(ana, "signal", key, extra).status(), 200) << i;
  http::Response w = act(ana, "signal", key, extra);
  EXPECT_EQ(w.status(), 409);
  EXPECT_EQ(error(w), "Fila de conexão cheia.");
  // The poll hands over all 128 signals and empties the queue, which is why the same request
  // succeeds right after it.
  EXPECT_EQ(poll(bia, key).at("signals").as_array().size(), 128u);
  EXPECT_EQ(act(ana, "signal", key, extra).status(), 200);
}

// One signal's data and one tab's queue are bounded in bytes too, so a few tabs cannot
// park megabytes in another tab's queue.
TEST_F(CallsTest, SignalsAreBoundedInBytes) {
  Tab ana = signIn("ana"), bia = signIn("bia");
  std::string key = createRoom(ana);
  join(bia, key);
  for (const Tab* t : {&ana, &bia}) ASSERT_EQ(act(*t, "call", key, "\"call\":\"Geral\"").status(), 200);
  // `bytes` of data as compact JSON: a string of bytes - 2 characters
  auto signal = [&](size_t bytes) {
    // The two quotation marks count towards the size: signal(3) sends "x", which is three bytes of
    // JSON.
    return act(ana, "signal", key,
               "\"to\":\"" + base::publicID(bia.key) + "\",\"type\":\"offer\",\"data\":\"" +
                   std::string(bytes - 2, 'x') + "\"");
  };
  // 32769 bytes is one over the limit for a single signal. It is refused as invalid with 400, not
  // as a full queue with 409.
  http::Response w = signal(32 * 1024 + 1);
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(error(w), "Sinal inválido.");
  for (int i = 0; i < 8; ++i) ASSERT_EQ(signal(32 * 1024).status(), 200) << i;  // 256 KB queued
  // Eight signals of 32768 bytes make 262144, which still fits exactly. Three more bytes do not,
  // although just 8 of the 128 places are taken.
  w = signal(3);
  EXPECT_EQ(w.status(), 409);
  EXPECT_EQ(error(w), "Fila de conexão cheia.");
  EXPECT_EQ(poll(bia, key).at("signals").as_array().size(), 8u);
  EXPECT_EQ(signal(32 * 1024).status(), 200);
}

TEST_F(CallsTest, ChangingCallDropsUndeliveredSignals) {
  Tab ana = signIn("ana"), bia = signIn("bia");
  std::string key = createRoom(ana);
  join(bia, key);
  ASSERT_EQ(act(ana, "newCall", key, "\"name\":\"Outra\"").status(), 200);
  for (const Tab* t : {&ana, &bia}) ASSERT_EQ(act(*t, "call", key, "\"call\":\"Geral\"").status(), 200);
  ASSERT_EQ(act(ana, "signal", key, "\"to\":\"" + base::publicID(bia.key) + "\",\"type\":\"offer\"").status(), 200);
  // The offer belongs to Geral, so it must not reach bia once she is in Outra. With nothing
  // queued, the poll answers null for signals, not an empty array.
  ASSERT_EQ(act(bia, "call", key, "\"call\":\"Outra\"").status(), 200);
  EXPECT_TRUE(poll(bia, key).at("signals").is_null());
}

TEST_F(CallsTest, LostAccessLeavesTheCallAtTheNextRequest) {
  Tab ana = signIn("ana"), bia = signIn("bia");
  std::string key = createRoom(ana);
  join(bia, key);
  setRole(key, "bia", "admin");
  ASSERT_EQ(act(ana, "newCall", key, "\"name\":\"Staff\",\"role\":\"admin\"").status(), 200);
  ASSERT_EQ(act(bia, "call", key, "\"call\":\"Staff\"").status(), 200);
  ASSERT_EQ(act(ana, "call", key, "\"call\":\"Staff\"").status(), 200);
  setRole(key, "bia", "member");  // behind the handlers' back
  // Before bia's next request her tab still sits in the call, but it takes no signals.
  http::Response w = act(ana, "signal", key, "\"to\":\"" + base::publicID(bia.key) + "\",\"type\":\"offer\"");
  // Both tabs still have Staff stored as their call, so comparing calls is not enough: the
  // receiver's access is checked again when the signal is sent.
  EXPECT_EQ(w.status(), 409);
  EXPECT_EQ(error(w), "Participante indisponível.");
  EXPECT_TRUE(room(key).Members.at(bia.key).Pending.empty());
  // bia's own poll notices that her role no longer opens Staff and takes her out before it
  // answers.
  EXPECT_EQ(poll(bia, key).at("call").as_string(), "");
  // A member cannot enter the private call either.
  w = act(bia, "call", key, "\"call\":\"Staff\"");
  EXPECT_EQ(w.status(), 404);
  EXPECT_EQ(error(w), "Chamada indisponível.");
  EXPECT_EQ(room(key).Members.at(bia.key).Call, "");
}

TEST_F(CallsTest, MediaToken) {
  Tab ana = signIn("ana");
  std::string key = createRoom(ana);
  http::Response w = act(ana, "mediaToken", key);
  EXPECT_EQ(w.status(), 409);
  EXPECT_EQ(error(w), "Entre numa chamada compartilhada primeiro.");
  // The test keeps its own pointer to the bridge so that it can switch on refuse after the service
  // has taken it.
  auto fake = std::make_shared<FakeMedia>();
  svc->setMediaBridge(fake);
  // The message is the same as without a bridge, but now the cause is that ana is in no call.
  EXPECT_EQ(error(act(ana, "mediaToken", key)), "Entre numa chamada compartilhada primeiro.");
  ASSERT_EQ(act(ana, "call", key, "\"call\":\"Geral\"").status(), 200);
  w = act(ana, "mediaToken", key, "\"profile\":{\"adult\":true}");
  EXPECT_EQ(w.body(), "{\"url\":\"wss://media.test\",\"token\":\"ana:open:adult\"}\n");
  EXPECT_TRUE(room(key).Members.at(ana.key).Profile.Adult);
  // Mutes are stored by call name and then by account. The next token turns from open to locked
  // without ana entering the call again.
  room(key).CallMutes["Geral"]["ana"] = true;
  EXPECT_EQ(parse(act(ana, "mediaToken", key)).at("token").as_string(), "ana:locked");
  fake->refuse = true;
  w = act(ana, "mediaToken", key);
  EXPECT_EQ(w.status(), 500);
  EXPECT_EQ(error(w), "Não foi possível iniciar a mídia.");
}

TEST_F(CallsTest, CallRoster) {
  Tab ana = signIn("ana"), bia = signIn("bia"), eve = signIn("eve");
  std::string key = createRoom(ana);
  join(bia, key);
  ASSERT_EQ(act(ana, "newCall", key, "\"name\":\"Staff\",\"role\":\"admin\"").status(), 200);
  Tab ana2 = secondTab(ana);
  poll(ana2, key);
  ASSERT_EQ(act(ana, "call", key, "\"call\":\"Geral\"").status(), 200);
  ASSERT_EQ(act(ana2, "call", key, "\"call\":\"Geral\"").status(), 200);
  ASSERT_EQ(act(bia, "call", key, "\"call\":\"Geral\"").status(), 200);
  Tab ana3 = secondTab(ana);
  poll(ana3, key);
  ASSERT_EQ(act(ana3, "call", key, "\"call\":\"Staff\"").status(), 200);

  // ana has two tabs in Geral but is listed once, since the roster names accounts. Staff is left
  // out because bia, a member, has no access to it; ana sees it below.
  http::Response w = get(&bia, "/call-roster?room=" + key, &Service::callRoster);
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(), "{\"avatars\":{},\"people\":{\"Geral\":[\"ana\",\"bia\"]},\"users\":{\"ana\":{\"name\":"
                      "\"ana\",\"role\":\"owner\"},\"bia\":{\"name\":\"bia\",\"role\":\"member\"}}}\n");
  EXPECT_EQ(parse(get(&ana, "/call-roster?room=" + key, &Service::callRoster)).at("people"),
            json::parse("{\"Geral\":[\"ana\",\"bia\"],\"Staff\":[\"ana\"]}"));
  // The null pointer is a signed-out caller and eve never joined. Both get 404, the status of the
  // unknown room below. The casts give the braced list a single element type.
  for (const Tab* t : {(const Tab*)nullptr, (const Tab*)&eve}) {
    w = get(t, "/call-roster?room=" + key, &Service::callRoster);
    EXPECT_EQ(w.status(), 404);
    EXPECT_EQ(error(w), "Servidor indisponível.");
  }
  EXPECT_EQ(get(&ana, "/call-roster?room=nope", &Service::callRoster).status(), 404);
}

}  // namespace
}  // namespace rooms::testing
