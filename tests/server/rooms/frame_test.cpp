// The /api frame: checks in order, tab binding, create, join, leave, offline, servers.
#include "room_fixture.h"

namespace rooms::testing {
namespace {

using FrameTest = RoomsTest;

TEST_F(FrameTest, RefusesBeforeTheLockInOrder) {
  Tab ana = signIn("ana");
  // The rows go from method and content type through JSON and cookie to the tab key. The long text
  // makes a body of 9 + 65530 + 2 = 65541 bytes, which is over the size limit. The last row passes
  // and shows that a charset after the content type is accepted.
  struct Case {
    std::string method, contentType, body, cookie, tab;
    int status;
    std::string error;
  } cases[] = {
      {"GET", "application/json", "{}", ana.cookie, ana.key, 405, "Use POST com JSON."},
      {"POST", "text/plain", "{}", ana.cookie, ana.key, 405, "Use POST com JSON."},
      {"POST", "application/json", "{\"action\":", ana.cookie, ana.key, 400, "Dados inválidos."},
      {"POST", "application/json", "{\"action\":5}", ana.cookie, ana.key, 400, "Dados inválidos."},
      {"POST", "application/json", "{\"text\":\"" + std::string(65530, 'a') + "\"}", ana.cookie, ana.key, 400,
       "Dados inválidos."},
      {"POST", "application/json", "{}", "", ana.key, 401, "Entre na sua conta para continuar."},
      {"POST", "application/json", "{}", "nope", ana.key, 401, "Entre na sua conta para continuar."},
      {"POST", "application/json", "{}", ana.cookie, "", 400, "Sessão inválida."},
      {"POST", "application/json", "{}", ana.cookie, std::string(31, 'a'), 400, "Sessão inválida."},
      {"POST", "application/json", "{}", ana.cookie, std::string(32, 'g'), 400, "Sessão inválida."},
      {"POST", "application/json; charset=utf-8", "{\"action\":\"presence\"}", ana.cookie, ana.key, 200, ""},
  };
  for (const auto& c : cases) {
    // The request is put together by hand so that method, content type, cookie and tab key can be
    // varied independently.
    http::Request req;
    req.method = c.method;
    req.setTarget("/api");
    req.headers.set("Content-Type", c.contentType);
    // An empty value in the table leaves the header out altogether, so those rows test a missing
    // cookie or tab key, not a blank one.
    if (!c.cookie.empty()) req.headers.set("Cookie", "tarvelo_session=" + c.cookie);
    if (!c.tab.empty()) req.headers.set("X-Tarvelo-Session", c.tab);
    req.body = c.body;
    http::Response w;
    svc->api(req, w);
    EXPECT_EQ(w.status(), c.status) << c.method << " " << c.contentType << " " << c.body.substr(0, 20);
    // Refusals must carry the same two headers as the successful answer, so this is checked for
    // every row.
    EXPECT_EQ(w.sentHeaders().get("Content-Type"), "application/json");
    EXPECT_EQ(w.sentHeaders().get("Cache-Control"), "no-store");
    if (!c.error.empty()) {
      EXPECT_EQ(w.body(), "{\"error\":\"" + c.error + "\"}\n");
    }
  }
}

TEST_F(FrameTest, BodyOf65537BytesIsRefusedButDataAfterTheFirstValueIsIgnored) {
  Tab ana = signIn("ana");
  std::string body = "{\"action\":\"presence\"}";
  // The JSON takes 21 bytes and spaces fill the rest up to 65537. The value is complete and valid,
  // so the refusal can come only from the size.
  body += std::string(65537 - body.size(), ' ');
  EXPECT_EQ(api(ana, body).status(), 400);
  // Reading stops after the first JSON value, so the trailing word does no harm in a short body.
  EXPECT_EQ(api(ana, "{\"action\":\"presence\"} garbage").body(), "{}\n");
}

TEST_F(FrameTest, ActionsWithoutRoom) {
  Tab ana = signIn("ana");
  // These three actions are not tied to a room, so an unknown or empty key does not matter to
  // them. The poll below does need a real room.
  EXPECT_EQ(act(ana, "presence", "unknown").body(), "{}\n");
  EXPECT_EQ(act(ana, "servers", "").body(), "{}\n");
  EXPECT_EQ(act(ana, "offline", "").body(), "{}\n");
  http::Response w = act(ana, "poll", "unknown");
  EXPECT_EQ(w.status(), 404);
  EXPECT_EQ(error(w), "Servidor ou convite inválido.");
}

TEST_F(FrameTest, CreateMakesAnOwnedRoomAndAnswersThePoll) {
  Tab ana = signIn("ana");
  http::Response w = api(ana, "{\"action\":\"create\",\"name\":\"  " + std::string(60, 'x') +
                                  "  \",\"profile\":{\"name\":\"  Ana  \"}}");
  ASSERT_EQ(w.status(), 200);
  json::value v = parse(w);
  std::string key(v.at("room").as_string());
  EXPECT_EQ(key.size(), 32u);
  EXPECT_EQ(v.at("role").as_string(), "owner");
  // Of 60 characters 45 are kept. Trimming comes first, or the two leading spaces would leave just
  // 43.
  EXPECT_EQ(v.at("name").as_string(), std::string(45, 'x'));
  EXPECT_EQ(v.at("calls").as_array().size(), 1u);
  EXPECT_EQ(v.at("calls").at(0).as_string(), "Geral");
  EXPECT_EQ(v.at("users").at("ana").at("name").as_string(), "Ana");
  // The creator's tab is already a member, so it can act in the room without a join or a poll.
  EXPECT_EQ(room(key).Members.size(), 1u);
  EXPECT_NE(fileBytes().find(key), std::string::npos);

  for (std::string name : {"", "   "}) {
    http::Response bad = api(ana, "{\"action\":\"create\",\"name\":\"" + name + "\"}");
    EXPECT_EQ(bad.status(), 400);
    EXPECT_EQ(error(bad), "Nome obrigatório ou limite de servidores atingido.");
  }
  // No profile name: "Visitante".
  Tab bia = signIn("bia");
  std::string other = createRoom(bia);
  (void)other;
  http::Response v2 = api(bia, "{\"action\":\"create\",\"name\":\"x\"}");
  EXPECT_EQ(parse(v2).at("users").at("bia").at("name").as_string(), "Visitante");
}

TEST_F(FrameTest, TheFiveHundredthRoomIsTheLast) {
  Tab ana = signIn("ana");
  {
    // The 499 rooms go straight into the map instead of through requests. The first create makes
    // the 500th and succeeds; the second would make the 501st.
    base::MutexLock l(svc->mutex());
    for (int i = 0; i < 499; ++i) svc->rooms()["r" + std::to_string(i)].Name = "x";
  }
  EXPECT_EQ(api(ana, "{\"action\":\"create\",\"name\":\"x\"}").status(), 200);
  http::Response w = api(ana, "{\"action\":\"create\",\"name\":\"x\"}");
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(error(w), "Nome obrigatório ou limite de servidores atingido.");
}

TEST_F(FrameTest, FailedSavesAreUndone) {
  Tab ana = signIn("ana"), bia = signIn("bia");
  std::string key = createRoom(ana);
  EXPECT_UNDONE(api(ana, "{\"action\":\"create\",\"name\":\"x\"}"), "Não foi possível salvar.");
  {
    base::MutexLock l(svc->mutex());
    // The expulsion gives the join something to clear, and it is saved so that file and memory
    // agree beforehand. When the join then fails to save, the mark must be back, which the check
    // after it confirms.
    lockedRoom(key).Expelled["bia"] = true;
    ASSERT_TRUE(svc->save().ok());
  }
  EXPECT_UNDONE(act(bia, "join", key), "Não foi possível salvar sua entrada.");
  EXPECT_TRUE(room(key).Expelled.at("bia"));
  // A new profile name in a poll is saved as well, so even a poll can fail this way and has to
  // restore the old name.
  EXPECT_UNDONE(act(ana, "poll", key, "\"profile\":{\"name\":\"Outra\"}"), "Não foi possível salvar o nome.");
}

TEST_F(FrameTest, WithoutDataPathChangesSucceedAndNothingIsWritten) {
  svc->setPath("");
  breakSaving();  // would make any write fail
  Tab ana = signIn("ana"), bia = signIn("bia");
  std::string key = createRoom(ana);
  join(bia, key);
  EXPECT_EQ(act(ana, "message", key, "\"text\":\"oi\"").status(), 200);
  EXPECT_EQ(act(ana, "banMember", key, "\"target\":\"bia\"").status(), 200);
  // Saving was broken on purpose, so the successes above show that an empty path skips the write,
  // and no file may have appeared.
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(FrameTest, JoinBansAndExpulsions) {
  Tab ana = signIn("ana"), bia = signIn("bia");
  std::string key = createRoom(ana);
  const std::string removed = "{\"code\":\"removed\",\"error\":\"Você não tem acesso a esse servidor.\"}\n";

  // bia has never been in the room. She gets the plain message, while the removed code is kept for
  // people who were kicked or banned.
  http::Response w = act(bia, "poll", key);
  EXPECT_EQ(w.status(), 403);
  EXPECT_EQ(error(w), "Entre nesse servidor primeiro.");

  join(bia, key);
  EXPECT_EQ(room(key).Users.at("bia").Role, "member");
  join(bia, key);  // again: acts as a poll
  // Joining twice must not create a second entry: ana and bia make two.
  EXPECT_EQ(room(key).Users.size(), 2u);

  ASSERT_EQ(act(ana, "kickMember", key, "\"target\":\"bia\"").status(), 200);
  w = act(bia, "poll", key);
  EXPECT_EQ(w.status(), 403);
  EXPECT_EQ(w.body(), removed);
  // A kick can be undone by joining again, which clears the mark. A ban cannot: the same join is
  // refused further down.
  join(bia, key);
  EXPECT_FALSE(room(key).Expelled.count("bia"));

  ASSERT_EQ(act(ana, "banMember", key, "\"target\":\"bia\"").status(), 200);
  w = act(bia, "join", key);
  EXPECT_EQ(w.status(), 403);
  EXPECT_EQ(w.body(), removed);
}

TEST_F(FrameTest, TabBindingAndMembership) {
  Tab ana = signIn("ana"), bia = signIn("bia");
  std::string key = createRoom(ana);
  join(bia, key);

  // Non-poll actions need the tab to be a member already.
  Tab ana2 = secondTab(ana);
  http::Response w = act(ana2, "call", key, "\"call\":\"Geral\"");
  EXPECT_EQ(w.status(), 403);
  EXPECT_EQ(error(w), "Entre no servidor primeiro.");
  // Action names are case-sensitive, so "Poll" does not let a new tab in as "poll" does.
  // Membership is checked before the name: the same request is an unknown action only once the tab
  // belongs to the room.
  w = act(ana2, "Poll", key);
  EXPECT_EQ(error(w), "Entre no servidor primeiro.");
  poll(ana2, key);
  // Members counts tabs while Users counts accounts: ana's two tabs and bia's one make three.
  EXPECT_EQ(room(key).Members.size(), 3u);
  w = act(ana2, "Poll", key);
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(error(w), "Ação desconhecida.");
  EXPECT_EQ(error(act(ana2, "", key)), "Ação desconhecida.");

  // The same tab key from another account, or another login of the same account.
  Tab thief{bia.account, bia.cookie, ana.key};
  // A tab key belongs to the login that first used it. bia's valid cookie does not help with ana's
  // key, and neither does a fresh login to ana's own account, tried next.
  w = act(thief, "poll", key);
  EXPECT_EQ(w.status(), 403);
  EXPECT_EQ(error(w), "Sessão inválida.");
  Tab relogin = signIn("ana");
  relogin.key = ana.key;
  EXPECT_EQ(error(act(relogin, "poll", key)), "Sessão inválida.");
}

TEST_F(FrameTest, ThirtyTabsFillARoomWithoutMediaServer) {
  Tab ana = signIn("ana");
  std::string key = createRoom(ana);
  // ana's first tab is in since the room was created, so 29 more make 30.
  for (int i = 1; i < 30; ++i) poll(secondTab(ana), key);
  EXPECT_EQ(room(key).Members.size(), 30u);
  http::Response w = act(secondTab(ana), "poll", key);
  EXPECT_EQ(w.status(), 409);
  EXPECT_EQ(error(w), "Servidor cheio.");

  // A join into the full room is saved before the refusal.
  Tab bia = signIn("bia");
  w = act(bia, "join", key);
  EXPECT_EQ(w.status(), 409);
  // The account is recorded as a user although its tab found no place. That is why a plain poll is
  // enough for bia once ana's tab has left.
  EXPECT_TRUE(room(key).Users.count("bia"));
  EXPECT_EQ(act(ana, "leave", key).status(), 200);
  poll(bia, key);

  // With a media server there is no tab limit.
  svc->setMediaBridge(std::make_shared<FakeMedia>());
  // The room is full again with bia in ana's place, so this tab is the 31st and would be refused
  // without the bridge.
  poll(secondTab(ana), key);
  EXPECT_EQ(room(key).Members.size(), 31u);
}

TEST_F(FrameTest, LeaveAndOffline) {
  Tab ana = signIn("ana"), bia = signIn("bia");
  std::string a = createRoom(ana), b = createRoom(ana);
  poll(ana, b);
  join(bia, a);
  ASSERT_EQ(act(ana, "call", a, "\"call\":\"Geral\"").status(), 200);
  http::Response w = act(ana, "leave", a);
  EXPECT_EQ(w.body(), "{}\n");
  // Leaving the room from inside a call also ends the call, so the change is announced. The second
  // leave below starts outside any call and announces nothing.
  EXPECT_EQ(w.sentHeaders().get("X-Tarvelo-Voice-Changed"), a);
  EXPECT_FALSE(room(a).Members.count(ana.key));
  poll(ana, a);
  w = act(ana, "leave", a);
  EXPECT_FALSE(w.sentHeaders().has("X-Tarvelo-Voice-Changed"));
  poll(ana, a);

  // offline: every room loses the tab, but only when the tab is the caller's.
  ASSERT_EQ(act(ana, "presence", "", "\"presence\":{\"mode\":\"online\"}").status(), 200);
  // No room is named, yet the tab must disappear from both a and b, while bia's tab stays in a.
  // Presence was set to online just before, so the offline shown at the end comes from this
  // action.
  w = act(ana, "offline", "");
  EXPECT_EQ(w.body(), "{}\n");
  EXPECT_FALSE(w.sentHeaders().has("X-Tarvelo-Voice-Changed"));
  EXPECT_FALSE(room(a).Members.count(ana.key));
  EXPECT_FALSE(room(b).Members.count(ana.key));
  EXPECT_TRUE(room(a).Members.count(bia.key));
  EXPECT_EQ(shownPresence("ana"), "offline");
}

TEST_F(FrameTest, ServersListsTheCallersRooms) {
  Tab ana = signIn("ana"), bia = signIn("bia");
  std::string a = createRoom(ana, "Um");
  // This room must be missing from the answer, as ana does not belong to it.
  createRoom(bia, "Dois");
  {
    base::MutexLock l(svc->mutex());
    lockedRoom(a).Details.Description = "d";
    lockedRoom(a).Details.Color = "#123456";
    lockedRoom(a).Details.Version = "v";
    // Icon is set and the cover is left empty to show both outcomes: the icon becomes a path built
    // from the room key and Version, while the cover stays an empty string.
    lockedRoom(a).Details.Artwork.Icon = "png";
  }
  EXPECT_EQ(act(ana, "servers", "").body(), "{\"" + a +
                                                "\":{\"name\":\"Um\",\"description\":\"d\",\"color\":\"#123456\","
                                                "\"icon\":\"/art/server/" +
                                                a + "/v/icon\",\"cover\":\"\"}}\n");
}

}  // namespace
}  // namespace rooms::testing
