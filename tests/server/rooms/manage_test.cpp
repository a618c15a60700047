// Room management: calls, roles and ownership, server settings and room pictures.
#include "room_fixture.h"

#include "base/codec.h"
#include "tests/support/images.h"

namespace rooms::testing {
namespace {

using ManageTest = RoomsTest;

// A tiny valid PNG, as sent by the page.
const std::string kPNG64 = base::base64Encode(support::png(1, 1));

// One room with a user of every role, each with a polling tab.
class RankTest : public RoomsTest {
 protected:
  // Fills the room the rank tables work on. Each account name doubles as its role, with a trailing
  // 2 marking a second holder of that role, so a table can pit equals against each other.
  void SetUp() override {
    RoomsTest::SetUp();
    owner = signIn("owner");
    key = createRoom(owner);
    for (const char* r : {"admin", "admin2", "moderator", "moderator2", "member", "member2"}) {
      tabs[r] = signIn(r);
      join(tabs[r], key);
      std::string role = r;
      // "admin2" becomes "admin" and "moderator2" becomes "moderator"; the account name in r keeps
      // its digit.
      if (role.back() == '2') role.pop_back();
      // Joining already gives the role "member", so the two plain members need no further step.
      if (role != "member") setRole(key, r, role);
    }
    // The owner goes into the map too, so the tables find every actor by name and a loop over it
    // covers seven tabs.
    tabs["owner"] = owner;
  }
  Tab owner;
  std::string key;
  std::map<std::string, Tab> tabs;
};

// Each row is one setRole request against the same starting roles. The actor must outrank the
// target and also the role being given, so an admin may make a moderator but not another admin. An
// unknown role, an unknown account and a change to oneself get the same refusal.
TEST_F(RankTest, SetRoleTable) {
  struct Case {
    std::string actor, target, role;
    bool allowed;
  } cases[] = {
      {"owner", "admin", "member", true},       {"owner", "member", "admin", true},
      {"owner", "member", "owner", false},      {"owner", "owner", "admin", false},
      {"owner", "member", "chefe", false},      {"owner", "nobody", "member", false},
      {"admin", "member", "moderator", true},   {"admin", "moderator", "member", true},
      {"admin", "member", "admin", false},      {"admin", "admin2", "member", false},
      {"admin", "owner", "member", false},      {"admin", "admin", "moderator", false},
      {"moderator", "member", "member", false}, {"member", "member2", "member", false},
  };
  for (const auto& c : cases) {
    // "nobody" has no entry in Users and at() would throw, so that row reads the role of "member"
    // instead. The value is used only after an allowed change, and the "nobody" row is a refused
    // one.
    const std::string before = room(key).Users.at(c.target == "nobody" ? "member" : c.target).Role;
    http::Response w = act(tabs.at(c.actor), "setRole", key, "\"target\":\"" + c.target + "\",\"role\":\"" + c.role + "\"");
    if (c.allowed) {
      EXPECT_EQ(w.status(), 200) << c.actor << " " << c.target << " " << c.role << " " << w.body();
      EXPECT_EQ(room(key).Users.at(c.target).Role, c.role);
      // The old role goes back before the next row. The first row turns "admin" into a member, and
      // later rows need that account to be an admin again.
      setRole(key, c.target, before);
    } else {
      EXPECT_EQ(w.status(), 403) << c.actor << " " << c.target << " " << c.role;
      EXPECT_EQ(error(w), "Seu cargo não permite essa alteração.");
    }
  }
}

// Runs each action on an untouched copy of the room, so the order of the rows does not matter. A
// refused action must also leave the state exactly as it was.
TEST_F(RankTest, ModerationTable) {
  // Who may act on whom: strictly lower rank, at least moderator (admin for bans).
  struct Case {
    std::string actor, target, action;
    bool allowed;
  } cases[] = {
      {"moderator", "member", "kickMember", true},     {"moderator", "moderator2", "kickMember", false},
      {"moderator", "member", "banMember", false},     {"admin", "moderator", "banMember", true},
      {"admin", "admin2", "banMember", false},         {"admin", "owner", "kickMember", false},
      {"owner", "admin", "timeoutMember", true},       {"member", "member2", "timeoutMember", false},
      {"moderator", "moderator", "timeoutMember", false}, {"owner", "owner", "kickMember", false},
      {"moderator", "member", "clearTimeoutMember", true}, {"admin", "nobody", "kickMember", false},
  };
  for (const auto& c : cases) {
    const std::string saved = memoryBytes();
    // The whole map is copied, not just its encoded bytes, because encoding drops live fields such
    // as Members. A kick or a ban removes those too, and they must come back for the next row.
    const Rooms snapshot = allRooms();
    http::Response w =
        act(tabs.at(c.actor), c.action, key, "\"target\":\"" + c.target + "\",\"minutes\":5");
    if (c.allowed) {
      EXPECT_EQ(w.status(), 200) << c.actor << " " << c.target << " " << c.action << " " << w.body();
      // The header carries the key of the room whose voice state may have changed. It is expected
      // for each allowed action here, even for clearTimeoutMember on someone who has no timeout.
      EXPECT_EQ(w.sentHeaders().get("X-Tarvelo-Voice-Changed"), key);
    } else {
      EXPECT_EQ(w.status(), 403) << c.actor << " " << c.target << " " << c.action;
      EXPECT_EQ(error(w), "Seu cargo não permite essa ação.");
      EXPECT_EQ(memoryBytes(), saved);
    }
    {
      // The rooms are replaced under the service's mutex, and the inner block releases it before
      // the next row sends a request.
      base::MutexLock l(svc->mutex());
      svc->rooms() = snapshot;
    }
  }
}

// A microphone lock needs the actor to outrank the target, as the other actions do. Nothing is
// restored between rows because a lock changes no role, and the allowed rows each have a different
// target.
TEST_F(RankTest, CallModerationTable) {
  svc->setMediaBridge(std::make_shared<FakeMedia>());  // seven tabs in one call
  // Everybody has to be in "Geral" first: a target outside the call is answered with 404 and would
  // hide the rank check. "nobody" is the one target that never enters.
  for (auto& [name, t] : tabs) ASSERT_EQ(act(t, "call", key, "\"call\":\"Geral\"").status(), 200) << name;
  struct Case {
    std::string actor, target;
    bool allowed;
  } cases[] = {
      {"moderator", "member", true},   {"moderator", "moderator2", false}, {"admin", "moderator", true},
      {"admin", "admin2", false},      {"admin", "owner", false},          {"owner", "admin", true},
      {"member", "member2", false},    {"moderator", "moderator", false},  {"owner", "nobody", false},
  };
  for (const auto& c : cases) {
    http::Response w = act(tabs.at(c.actor), "muteCall", key, "\"target\":\"" + c.target + "\",\"call\":\"Geral\"");
    if (c.allowed) {
      EXPECT_EQ(w.status(), 200) << c.actor << " " << c.target;
      // operator[] gives false for a lock that is not there, so a missing one fails the
      // expectation instead of throwing.
      EXPECT_TRUE(room(key).CallMutes["Geral"][c.target]);
    } else {
      EXPECT_EQ(w.status(), 403) << c.actor << " " << c.target;
      EXPECT_EQ(error(w), "Seu cargo não permite moderar essa pessoa.");
    }
  }
}

// The rank compared is the one stored in the ban, since a banned account no longer has an entry in
// Users. An admin may lift the ban of a former moderator, but not that of a former admin.
TEST_F(RankTest, UnbanRankTable) {
  // Banned records keep the role the person had; lifting a ban needs an admin who outranks it.
  struct Case {
    std::string actor, bannedRole;
    bool allowed;
  } cases[] = {
      {"owner", "admin", true},      {"owner", "member", true},     {"admin", "admin", false},
      {"admin", "moderator", true},  {"admin", "member", true},     {"admin", "owner", false},
      {"moderator", "member", false}, {"member", "member", false},
  };
  for (const auto& c : cases) {
    {
      base::MutexLock l(svc->mutex());
      // The ban is written straight into the room because no request could produce some of these
      // rows, such as a banned owner. Assigning by key also replaces the record that a refused row
      // left behind.
      lockedRoom(key).Bans["gone"] = RoomUser{"Gone", c.bannedRole};
      ASSERT_TRUE(svc->save().ok());
    }
    http::Response w = act(tabs.at(c.actor), "unbanMember", key, "\"target\":\"gone\"");
    if (c.allowed) {
      EXPECT_EQ(w.status(), 200) << c.actor << " " << c.bannedRole << " " << w.body();
      EXPECT_FALSE(room(key).Bans.count("gone"));
    } else {
      EXPECT_EQ(w.status(), 403) << c.actor << " " << c.bannedRole;
      EXPECT_EQ(error(w), "Seu cargo não permite essa ação.");
      // A refusal must keep both the name and the stored role, as a later attempt is judged by
      // that role.
      EXPECT_EQ(room(key).Bans.at("gone"), (RoomUser{"Gone", c.bannedRole}));
    }
  }
  // Someone who is not banned cannot be unbanned, even by the owner.
  EXPECT_EQ(error(act(owner, "unbanMember", key, "\"target\":\"member\"")), "Seu cargo não permite essa ação.");
}

// A management request whose save fails must leave no trace in memory. The requests cover a role
// change, a role change that touches a private call, and new calls with and without a required
// role.
TEST_F(RankTest, FailedSavesOfManagementAreUndone) {
  EXPECT_UNDONE(act(owner, "setRole", key, "\"target\":\"member\",\"role\":\"moderator\""),
                "Não foi possível salvar a alteração.");
  EXPECT_EQ(room(key).Users.at("member").Role, "member");
  // This one is saved for real. It gives the next role change a private call that the target can
  // enter as admin but not as member.
  ASSERT_EQ(act(owner, "newCall", key, "\"name\":\"Staff\",\"role\":\"admin\"").status(), 200);
  // setRole also renews the versions of private calls; those come back too.
  EXPECT_UNDONE(act(owner, "setRole", key, "\"target\":\"admin\",\"role\":\"member\""),
                "Não foi possível salvar a alteração.");
  EXPECT_UNDONE(act(owner, "newCall", key, "\"name\":\"Nova\""), "Não foi possível salvar a alteração.");
  EXPECT_UNDONE(act(owner, "newCall", key, "\"name\":\"Secreta\",\"role\":\"moderator\""),
                "Não foi possível salvar a alteração.");
  // "Geral", which the room starts with, and "Staff" make two; "Nova" and "Secreta" were both
  // taken back.
  EXPECT_EQ(room(key).Calls.size(), 2u);
}

// Only the owner can hand the room over, and only to another person in it. The swap is one change:
// the target becomes owner and the previous owner steps down to admin.
TEST_F(RankTest, TransferMakesTheOldOwnerAnAdmin) {
  // The three refusals are an actor who is not the owner, the owner naming themselves, and a
  // target who is not in the room.
  for (const auto& [actor, target] : std::vector<std::pair<std::string, std::string>>{
           {"admin", "member"}, {"owner", "owner"}, {"owner", "nobody"}}) {
    http::Response w = act(tabs.at(actor), "transfer", key, "\"target\":\"" + target + "\"");
    EXPECT_EQ(w.status(), 403);
    EXPECT_EQ(error(w), "Só o dono pode transferir a propriedade.");
  }
  ASSERT_EQ(act(owner, "newCall", key, "\"name\":\"Staff\",\"role\":\"admin\"").status(), 200);
  // An open call may have no version yet. The empty string stands for that here and in the last
  // check, so the comparison works either way.
  const std::string geral = room(key).CallVersions.count("Geral") ? room(key).CallVersions.at("Geral") : "";
  const std::string staff = room(key).CallVersions.at("Staff");
  // After the undone transfer the same request has to succeed, which it could not if "owner" had
  // already lost the role.
  EXPECT_UNDONE(act(owner, "transfer", key, "\"target\":\"member\""), "Não foi possível salvar a alteração.");
  ASSERT_EQ(act(owner, "transfer", key, "\"target\":\"member\"").status(), 200);
  EXPECT_EQ(room(key).Users.at("owner").Role, "admin");
  EXPECT_EQ(room(key).Users.at("member").Role, "owner");
  // The version of the private call changes even though the old owner, now an admin, could still
  // enter it.
  EXPECT_NE(room(key).CallVersions.at("Staff"), staff);
  EXPECT_EQ(room(key).CallVersions.count("Geral") ? room(key).CallVersions.at("Geral") : "", geral);
}

// Lowering a role takes the account out of calls it may no longer enter, in all its tabs, and
// gives the private call a new version. Those who still have access stay where they are.
TEST_F(RankTest, LoweredRoleLeavesPrivateCallsAndRenewsTheirVersions) {
  ASSERT_EQ(act(owner, "newCall", key, "\"name\":\"Staff\",\"role\":\"admin\"").status(), 200);
  ASSERT_EQ(act(owner, "newCall", key, "\"name\":\"Aberta\"").status(), 200);
  // A second tab of the same account shows that the removal goes by account and not by the tab
  // that was used last.
  Tab admin2 = secondTab(tabs.at("admin"));
  poll(admin2, key);
  ASSERT_EQ(act(tabs.at("admin"), "call", key, "\"call\":\"Staff\"").status(), 200);
  ASSERT_EQ(act(admin2, "call", key, "\"call\":\"Staff\"").status(), 200);
  ASSERT_EQ(act(owner, "call", key, "\"call\":\"Staff\"").status(), 200);
  // Leaves an offer waiting for the admin's second tab, so that the check on Pending below has
  // something to find cleared. That tab must not poll in between.
  ASSERT_EQ(act(owner, "signal", key, "\"to\":\"" + base::publicID(admin2.key) + "\",\"type\":\"offer\"").status(), 200);
  const std::string staff = room(key).CallVersions.at("Staff");
  const std::string open = room(key).CallVersions.at("Aberta");

  // "Staff" needs rank 3, and the change takes the account from 3 to 2.
  ASSERT_EQ(act(owner, "setRole", key, "\"target\":\"admin\",\"role\":\"moderator\"").status(), 200);
  EXPECT_EQ(room(key).Members.at(tabs.at("admin").key).Call, "");
  EXPECT_EQ(room(key).Members.at(admin2.key).Call, "");
  EXPECT_TRUE(room(key).Members.at(admin2.key).Pending.empty());
  // No removal notice is left here, unlike after disconnectCall, which fills RemovedCall.
  EXPECT_EQ(room(key).Members.at(admin2.key).RemovedCall, "");
  EXPECT_EQ(room(key).Members.at(owner.key).Call, "Staff");
  EXPECT_NE(room(key).CallVersions.at("Staff"), staff);
  EXPECT_EQ(room(key).CallVersions.at("Aberta"), open);
}

TEST_F(ManageTest, CallManagement) {
  Tab ana = signIn("ana"), bia = signIn("bia");
  std::string key = createRoom(ana);
  join(bia, key);
  setRole(key, "bia", "admin");

  // "member" is not accepted as a required role; a call open to everyone is made by leaving the
  // role out.
  EXPECT_EQ(error(act(bia, "newCall", key, "\"name\":\"x\",\"role\":\"member\"")),
            "Selecione um nível de acesso permitido.");
  // An admin cannot create a call above their own rank, while the owner can, as the next request
  // shows.
  EXPECT_EQ(error(act(bia, "newCall", key, "\"name\":\"x\",\"role\":\"owner\"")),
            "Selecione um nível de acesso permitido.");
  EXPECT_EQ(act(ana, "newCall", key, "\"name\":\"Donos\",\"role\":\"owner\"").status(), 200);
  // A call that exists but is closed to the actor gets the same answer as one that does not exist,
  // so the reply does not reveal it.
  EXPECT_EQ(error(act(bia, "editCall", key, "\"call\":\"Donos\"")), "Chamada indisponível.");
  EXPECT_EQ(error(act(bia, "deleteCall", key, "\"call\":\"nope\"")), "Chamada indisponível.");

  ASSERT_EQ(act(bia, "newCall", key, "\"name\":\"  " + std::string(50, 'c') + "\"").status(), 200);
  // Spaces are trimmed before the cut to 40 characters. Cutting first would have left two spaces
  // and 38 letters.
  EXPECT_EQ(room(key).Calls.back(), std::string(40, 'c'));
  // Names clash regardless of case, although looking a call up by name is case-sensitive.
  http::Response w = act(bia, "newCall", key, "\"name\":\"GERAL\"");
  EXPECT_EQ(w.status(), 409);
  EXPECT_EQ(error(w), "Já existe uma chamada com esse nome.");
  EXPECT_EQ(error(act(bia, "newCall", key, "\"name\":\" \"")), "Nome obrigatório ou limite de chamadas atingido.");
  // The room holds "Geral", "Donos" and the 40-letter call by now, so i runs from 3 to 19 and adds
  // 17 calls, which makes 20. The next one is over the limit.
  for (int i = room(key).Calls.size(); i < 20; ++i)
    ASSERT_EQ(act(bia, "newCall", key, "\"name\":\"c" + std::to_string(i) + "\"").status(), 200);
  EXPECT_EQ(error(act(bia, "newCall", key, "\"name\":\"vinte e um\"")),
            "Nome obrigatório ou limite de chamadas atingido.");
  Tab cai = signIn("cai");
  join(cai, key);
  EXPECT_EQ(error(act(cai, "newCall", key, "\"name\":\"x\"")), "Seu cargo não pode gerenciar chamadas.");
  // "c5" is among the calls the loop made, so the failure comes from the save and not from a
  // missing call.
  EXPECT_UNDONE(act(bia, "deleteCall", key, "\"call\":\"c5\""), "Não foi possível salvar a alteração.");
}

// editCall without a role turns a private call into an open one. The version is renewed, but
// people inside stay and the call keeps its name and its place in the list.
TEST_F(ManageTest, EditCallOpensAPrivateCallWithANewVersion) {
  Tab ana = signIn("ana");
  std::string key = createRoom(ana);
  ASSERT_EQ(act(ana, "newCall", key, "\"name\":\"Staff\",\"role\":\"moderator\"").status(), 200);
  ASSERT_EQ(act(ana, "call", key, "\"call\":\"Staff\"").status(), 200);
  const std::string v = room(key).CallVersions.at("Staff");
  EXPECT_UNDONE(act(ana, "editCall", key, "\"call\":\"Staff\""), "Não foi possível salvar a alteração.");
  ASSERT_EQ(act(ana, "editCall", key, "\"call\":\"Staff\"").status(), 200);
  EXPECT_FALSE(room(key).PrivateCalls.count("Staff"));
  // The undone attempt above had to put v back too, or this comparison would prove nothing about
  // the saved edit.
  EXPECT_NE(room(key).CallVersions.at("Staff"), v);
  EXPECT_EQ(room(key).Members.at(ana.key).Call, "Staff");
  EXPECT_EQ(room(key).Calls, (std::vector<std::string>{"Geral", "Staff"}));
}

// A microphone lock belongs to the call's name and outlives leaving the call. Deletion therefore
// has to erase it, or a new call with the same name would start with it.
TEST_F(ManageTest, DeletingACallEmptiesItAndForgetsItsMicrophoneLocks) {
  Tab ana = signIn("ana"), bia = signIn("bia");
  std::string key = createRoom(ana);
  join(bia, key);
  ASSERT_EQ(act(ana, "newCall", key, "\"name\":\"Palco\"").status(), 200);
  ASSERT_EQ(act(bia, "call", key, "\"call\":\"Palco\"").status(), 200);
  ASSERT_EQ(act(ana, "call", key, "\"call\":\"Palco\"").status(), 200);
  // Both are in the call at this point; the lock is refused for a target who is not.
  ASSERT_EQ(act(ana, "muteCall", key, "\"target\":\"bia\",\"call\":\"Palco\"").status(), 200);
  ASSERT_EQ(act(ana, "deleteCall", key, "\"call\":\"Palco\"").status(), 200);
  EXPECT_EQ(room(key).Members.at(bia.key).Call, "");
  EXPECT_FALSE(room(key).CallMutes.count("Palco"));
  EXPECT_FALSE(room(key).CallVersions.count("Palco"));
  // A new call of the same name starts unlocked.
  ASSERT_EQ(act(ana, "newCall", key, "\"name\":\"Palco\"").status(), 200);
  EXPECT_EQ(act(bia, "call", key, "\"call\":\"Palco\"").body(), "{\"micLocked\":false}\n");
}

// Follows a room picture from upload to its address and on to its removal. eve never joins, so she
// serves as the outsider for the picture requests.
TEST_F(ManageTest, ServerSettingsAndArtwork) {
  Tab ana = signIn("ana"), bia = signIn("bia"), eve = signIn("eve");
  std::string key = createRoom(ana);
  join(bia, key);
  EXPECT_EQ(error(act(bia, "serverSettings", key, "\"name\":\"x\"")),
            "Só administradores e o dono podem personalizar o servidor.");
  EXPECT_EQ(error(act(ana, "serverSettings", key, "\"name\":\"  \"")), "Informe um nome para o servidor.");
  EXPECT_EQ(error(act(ana, "serverSettings", key, "\"name\":\"x\",\"icon\":\"bm90IGFuIGltYWdl\"")),
            "Imagem inválida ou grande demais.");
  EXPECT_UNDONE(act(ana, "serverSettings", key, "\"name\":\"x\",\"icon\":\"" + kPNG64 + "\""),
                "Não foi possível salvar o servidor.");

  // The leading space is trimmed before the cut in both texts: 50 letters become 45 and 230 become
  // 220. Cutting first would leave 44 and 219.
  ASSERT_EQ(act(ana, "serverSettings", key,
                "\"name\":\" " + std::string(50, 'n') + "\",\"text\":\" " + std::string(230, 'd') +
                    "\",\"color\":\"#ABCDEF\",\"icon\":\"" + kPNG64 + "\"")
                .status(),
            200);
  // This stays a reference on purpose: the checks after later requests read the changed room
  // through it. The version is copied instead, to compare old with new.
  const Room& r = room(key);
  EXPECT_EQ(r.Name, std::string(45, 'n'));
  EXPECT_EQ(r.Details.Description, std::string(220, 'd'));
  EXPECT_EQ(r.Details.Color, "#ABCDEF");
  const std::string version = r.Details.Version;
  EXPECT_EQ(version.size(), 32u);
  const std::string url = "/art/server/" + key + "/" + version + "/icon";
  EXPECT_EQ(poll(bia, key).at("server").at("icon").as_string(), url);

  // Calls the handler directly, without a router, so the path values are cut out of the target by
  // hand. For "k/v/icon" the slashes are at 1 and 3, giving id "k", version "v" and kind "icon". A
  // null tab sends no cookie.
  auto art = [&](const Tab* t, const std::string& target) {
    http::Request req;
    req.setTarget(target);
    std::string rest = target.substr(std::string("/art/server/").size());
    size_t a = rest.find('/'), b = rest.find('/', a + 1);
    req.pathValues = {{"id", rest.substr(0, a)}, {"version", rest.substr(a + 1, b - a - 1)}, {"kind", rest.substr(b + 1)}};
    if (t) req.headers.set("Cookie", "tarvelo_session=" + t->cookie);
    http::Response w;
    svc->serverArtwork(req, w);
    return w;
  };
  http::Response w = art(&bia, url);
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.sentHeaders().get("Content-Type"), "image/png");
  // The picture can be cached for a day because its address contains the version, and a changed
  // picture gets a new one.
  EXPECT_EQ(w.sentHeaders().get("Cache-Control"), "private, max-age=86400");
  EXPECT_EQ(w.body(), r.Details.Artwork.Icon);
  // No session, an account outside the room, a picture that was never set and a kind in the wrong
  // case are all answered with 404.
  EXPECT_EQ(art(nullptr, url).status(), 404);
  EXPECT_EQ(art(&eve, url).status(), 404);
  EXPECT_EQ(art(&bia, "/art/server/" + key + "/" + version + "/cover").status(), 404);
  EXPECT_EQ(art(&bia, "/art/server/" + key + "/" + version + "/Icon").status(), 404);

  // Without icon and cover: pictures and version stay, colour falls back to the default.
  ASSERT_EQ(act(ana, "serverSettings", key, "\"name\":\"y\",\"color\":\"ABCDEF\"").status(), 200);
  EXPECT_EQ(r.Details.Version, version);
  EXPECT_FALSE(r.Details.Artwork.Icon.empty());
  // "ABCDEF" lacks the leading #, so it is not taken as a colour.
  EXPECT_EQ(r.Details.Color, "#ffc928");
  // An empty icon removes it and changes the version; the old URL stops working.
  ASSERT_EQ(act(ana, "serverSettings", key, "\"name\":\"y\",\"icon\":\"\"").status(), 200);
  EXPECT_NE(r.Details.Version, version);
  EXPECT_TRUE(r.Details.Artwork.Icon.empty());
  EXPECT_EQ(art(&bia, url).status(), 404);
  EXPECT_EQ(poll(bia, key).at("server").at("icon").as_string(), "");
}

// A profile is shown only when the asker and the person asked about are both in the room named by
// the query.
TEST_F(ManageTest, MemberProfileNeedsASharedRoom) {
  Tab ana = signIn("ana"), bia = signIn("bia"), eve = signIn("eve");
  std::string key = createRoom(ana);
  join(bia, key);
  auto profile = [&](const Tab* t, const std::string& id, const std::string& query) {
    http::Request req;
    req.setTarget("/profile/" + id + query);
    req.pathValues = {{"id", id}};
    if (t) req.headers.set("Cookie", "tarvelo_session=" + t->cookie);
    http::Response w;
    svc->memberProfile(req, w);
    return w;
  };
  http::Response w = profile(&ana, "bia", "?room=" + key);
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(), "{\"name\":\"bia\"}\n");
  // The rows are a request without a room, an asker outside it, no session, and a target outside
  // it. One answer for all four keeps the reason hidden.
  for (auto [who, id, query] : std::vector<std::tuple<const Tab*, std::string, std::string>>{
           {&ana, "bia", ""}, {&eve, "bia", "?room=" + key}, {nullptr, "bia", "?room=" + key}, {&ana, "eve", "?room=" + key}}) {
    w = profile(who, id, query);
    EXPECT_EQ(w.status(), 404);
    EXPECT_EQ(error(w), "Perfil indisponível nesse servidor.");
  }
}

}  // namespace
}  // namespace rooms::testing
