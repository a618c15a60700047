// The social endpoint and the profile picture route of the rooms service, with the
// real account store.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "base/clock.h"
#include "base/json.h"
#include "base/save.h"
#include "server/accounts/account_store.h"
#include "server/rooms/service.h"
#include "server/social/social_store.h"
#include "tests/support/temp_dir.h"
#include "tests/support/journal_gate.h"

namespace {

namespace json = boost::json;

// The store's friendships as the friends file holds them, read under its lock.
std::string friendsJSON(social::socialStore& s) {
  // The guard is held while the text is built, so no change can slip in halfway. The result can be
  // compared directly with the bytes of the friends file.
  base::MutexLock l(s.guard());
  return base::toJSON(social::friendsValue(s.friends));
}

// A 1x1 PNG.
const std::string kPNG = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";

// Copies of what a handler answered, so a test can keep a reply after the response object is gone.
struct Reply {
  int status;
  std::string body;
  http::Headers headers;
};

// Wires one account store and one social store into a service, so that a login or friendship made
// through either store is what the service sees. The clock is declared first and thus destroyed
// last, after the account store that was given its address.
class ServiceSocialTest : public ::testing::Test {
 protected:
  base::ManualClock clock;
  std::shared_ptr<accounts::accountStore> accountStore;
  std::shared_ptr<social::socialStore> socialStore;
  std::unique_ptr<rooms::Service> service;
  support::TempDir tmp{"tarvelo-social"};
  std::string dir;

  void SetUp() override {
    dir = tmp.path();
    accounts::storeOptions opt;
    opt.clock = &clock;
    opt.hashCost = 4;
    ASSERT_TRUE(accounts::accountStore::loadAccounts("", false, accountStore, opt).ok());
    // The friends file does not exist yet in the fresh folder; loading it still succeeds and gives
    // an empty store.
    ASSERT_TRUE(social::loadSocial(dir + "/data.amizades", socialStore).ok());
    service = std::make_unique<rooms::Service>(rooms::Rooms{}, "", nullptr, accountStore, socialStore, clock);
  }

  static http::Request request(const std::string& method, const std::string& target, const std::string& token,
                               const std::string& body = "") {
    http::Request r;
    r.method = method;
    r.setTarget(target);
    r.headers.set("Content-Type", "application/json");
    // An empty token sends no cookie at all, which is how the tests act as a signed-out visitor.
    if (!token.empty()) r.headers.set("Cookie", "tarvelo_session=" + token);
    r.body = body;
    return r;
  }
  static Reply reply(const http::Response& w) { return {w.status(), w.body(), w.sentHeaders()}; }

  // Registers an account; gives (token, id).
  std::pair<std::string, std::string> registerAccount(const std::string& name, const std::string& tag) {
    json::object o{{"action", "register"}, {"email", name + "@exemplo.com"}, {"password", "senha-muito-boa"},
                   {"name", name}, {"tag", tag}};
    http::Response w;
    // Goes straight to the account store, since registering is not part of the service under test.
    accountStore->handle(request("POST", "/account", "", json::serialize(o)), w);
    EXPECT_EQ(w.status(), 200) << w.body();
    std::string token;
    for (const std::string& c : w.sentHeaders().values("Set-Cookie")) {
      // The prefix "tarvelo_session=" is 16 characters long. For "tarvelo_session=abc; Path=/" the
      // semicolon is at 19, so 19 - 16 = 3 characters are taken: "abc". Without a semicolon the
      // length is huge and substr stops at the end of the string.
      if (c.rfind("tarvelo_session=", 0) == 0) token = c.substr(16, c.find(';') - 16);
    }
    return {token, std::string(json::parse(w.body()).at("id").as_string())};
  }
  // Gives back the saved profile as the store answers it; tests read the "version" they need for
  // picture URLs from it.
  json::value saveProfile(const std::string& token, const std::string& body) {
    http::Response w;
    accountStore->handleProfile(request("POST", "/profile", token, body), w);
    EXPECT_EQ(w.status(), 200) << w.body();
    return json::parse(w.body());
  }
  Reply social(const std::string& token, const std::string& body) {
    http::Response w;
    service->socialAPI(request("POST", "/social", token, body), w);
    return reply(w);
  }
  Reply picture(const std::string& token, const std::string& id, const std::string& version,
                const std::string& kind) {
    http::Request r = request("GET", "/art/profile/" + id + "/" + version + "/" + kind, token);
    // The handler is called directly, with no router to split the URL, so the path values have to
    // be filled in by hand and kept in step with the target.
    r.pathValues = {{"id", id}, {"version", version}, {"kind", kind}};
    http::Response w;
    service->privateProfileArtwork(r, w);
    return reply(w);
  }
};

// These refusals are decided before any action runs: first the login, then the shape of the
// request, then the action's name.
TEST_F(ServiceSocialTest, FrameRefusals) {
  Reply r = social("", R"({"action":"inbox"})");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, "{\"error\":\"Entre na sua conta.\"}\n");
  EXPECT_EQ(r.headers.get("Content-Type"), "application/json");
  EXPECT_EQ(r.headers.get("Cache-Control"), "no-store");
  auto [token, id] = registerAccount("Ana", "0420");
  // In order: an empty body, text that is not JSON, an action of the wrong type, and a well-formed
  // request of more than 9,000 bytes. All four get the same answer.
  for (std::string bad : std::vector<std::string>{"", "nope", R"({"action":1})", "{\"action\":\"inbox\",\"text\":\"" + std::string(9000, 'x') + "\"}"}) {
    r = social(token, bad);
    EXPECT_EQ(r.status, 400) << bad.substr(0, 30);
    EXPECT_EQ(r.body, "{\"error\":\"Dados inválidos.\"}\n");
  }
  // The request is well formed this time, so the message is about the action and not about the
  // data.
  r = social(token, R"({"action":"dance"})");
  EXPECT_EQ(r.body, "{\"error\":\"Ação inválida.\"}\n");
}

TEST_F(ServiceSocialTest, RequestByNameAndTagThroughTheAccountStore) {
  auto [ana, anaID] = registerAccount("Ana", "0420");
  auto [bruno, brunoID] = registerAccount("Bruno", "1111");
  // The name is matched without regard to case or surrounding spaces, but here the tag is one off,
  // so nobody is found.
  EXPECT_EQ(social(bruno, R"({"action":"request","name":"  aNA ","tag":"0421"})").status, 404);
  // Tags are compared as text: "420" is not "0420", so the leading zero matters.
  EXPECT_EQ(social(bruno, R"({"action":"request","name":"Ana","tag":"420"})").status, 404);
  Reply r = social(bruno, R"({"action":"request","name":"  aNA ","tag":"0420"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{}\n");

  // The inbox names people by profile name, else account name; pending shows no avatar.
  saveProfile(bruno, R"({"name":"Bruno B.","icon":")" + kPNG + "\"}");
  json::value inbox = json::parse(social(ana, R"({"action":"inbox"})").body);
  // Comparing the serialized text also fixes the order of the fields, as boost::json keeps the
  // order it parsed. bruno already has an icon, yet avatar and presence stay empty while the
  // request is open.
  EXPECT_EQ(json::serialize(inbox),
            R"({"call":null,"contacts":[{"ID":")" + brunoID +
                R"(","Name":"Bruno B.","Avatar":"","State":"incoming","Presence":""}],"voiceAvailable":false})");
  ASSERT_EQ(social(ana, R"({"action":"acceptFriend","target":")" + brunoID + "\"}").status, 200);
  inbox = json::parse(social(ana, R"({"action":"inbox"})").body);
  const json::value& contact = inbox.at("contacts").at(0);
  EXPECT_EQ(contact.at("State").as_string(), "friend");
  // Friends do see a presence; it is "offline" because bruno has reported none.
  EXPECT_EQ(contact.at("Presence").as_string(), "offline");
  std::string avatar(contact.at("Avatar").as_string());
  // rfind with position 0 tests whether the string starts with the prefix. Between this and the
  // final "/icon" stands the picture version.
  EXPECT_EQ(avatar.rfind("/art/profile/" + brunoID + "/", 0), 0u) << avatar;
  EXPECT_EQ(avatar.substr(avatar.size() - 5), "/icon");
}

// Each account has a different tie to the owner: accepted friend, open request, shared room or
// none. Access is checked for each, then again after the room tie and the picture version change.
TEST_F(ServiceSocialTest, PictureAccess) {
  auto [owner, ownerID] = registerAccount("Olga", "1000");
  auto [friendT, friendID] = registerAccount("Fabi", "2000");
  auto [pending, pendingID] = registerAccount("Pedro", "3000");
  auto [mate, mateID] = registerAccount("Maria", "4000");
  auto [stranger, strangerID] = registerAccount("Sara", "5000");
  json::value view = saveProfile(owner, R"({"name":"Olga","icon":")" + kPNG + R"(","cover":")" + kPNG + "\"}");
  const std::string version(view.at("version").as_string());

  ASSERT_EQ(social(friendT, R"({"action":"request","name":"Olga","tag":"1000"})").status, 200);
  ASSERT_EQ(social(owner, R"({"action":"acceptFriend","target":")" + friendID + "\"}").status, 200);
  // This request is left unanswered on purpose: asking for friendship must not open the pictures.
  ASSERT_EQ(social(pending, R"({"action":"request","name":"Olga","tag":"1000"})").status, 200);
  rooms::Room room;
  room.Users = {{ownerID, {"Olga", "owner"}}, {mateID, {"Maria", "member"}}};
  {
    base::MutexLock l(service->mutex());
    // The room is put straight into the service's memory under its mutex. Sharing a room is the
    // one link between Maria and the owner.
    service->rooms()["roomkey"] = room;
  }

  // The body must be longer than 8 bytes, the length of the signature every PNG begins with, so a
  // bare header does not pass.
  auto served = [&](const Reply& r) {
    return r.status == 200 && r.headers.get("Content-Type") == "image/png" &&
           r.headers.get("Cache-Control") == "private, no-store" && r.body.size() > 8;
  };
  // Each refusal must look alike, with no body, so the caller cannot tell a hidden picture from a
  // missing one.
  auto bare404 = [](const Reply& r) { return r.status == 404 && r.body.empty(); };
  EXPECT_TRUE(served(picture(owner, ownerID, version, "icon")));
  EXPECT_TRUE(served(picture(owner, ownerID, version, "cover")));
  EXPECT_TRUE(served(picture(friendT, ownerID, version, "icon")));
  EXPECT_TRUE(served(picture(mate, ownerID, version, "cover")));
  EXPECT_TRUE(bare404(picture(pending, ownerID, version, "icon")));
  EXPECT_TRUE(bare404(picture(stranger, ownerID, version, "icon")));
  EXPECT_TRUE(bare404(picture("", ownerID, version, "icon")));
  EXPECT_TRUE(bare404(picture("bogus", ownerID, version, "icon")));
  // The kind is matched exactly, capitals included, even for the owner.
  EXPECT_TRUE(bare404(picture(owner, ownerID, version, "Icon")));
  EXPECT_TRUE(bare404(picture(owner, ownerID, version, "banner")));
  EXPECT_TRUE(bare404(picture(owner, strangerID, "", "icon")));  // no profile
  EXPECT_TRUE(bare404(picture(owner, "0123456789abcdef0123456789abcdef", version, "icon")));

  // The owner leaves every shared room: the room mate loses sight.
  {
    base::MutexLock l(service->mutex());
    service->rooms()["roomkey"].Users.erase(ownerID);
  }
  // Access follows the rooms as they are at the time of the request: the same URL served Maria
  // before the owner left.
  EXPECT_TRUE(bare404(picture(mate, ownerID, version, "icon")));
  // Friendship counts by itself and does not need a shared room.
  EXPECT_TRUE(served(picture(friendT, ownerID, version, "icon")));

  // A new picture: the old URL is gone, the new one serves.
  view = saveProfile(owner, R"({"name":"Olga","icon":")" + kPNG + "\"}");
  const std::string next(view.at("version").as_string());
  // The icon holds the same bytes as before, yet saving it again must give a new version. Without
  // that the two checks below would contradict each other.
  ASSERT_NE(next, version);
  EXPECT_TRUE(bare404(picture(owner, ownerID, version, "icon")));
  EXPECT_TRUE(served(picture(friendT, ownerID, next, "icon")));
  // Removing the cover leaves nothing to serve.
  view = saveProfile(owner, R"({"name":"Olga","cover":""})");
  // Asks with the newest version, so the 404 comes from the missing cover and not from an outdated
  // URL.
  EXPECT_TRUE(bare404(picture(owner, ownerID, std::string(view.at("version").as_string()), "cover")));
}

// The friends file through its journal: a pair's change is acknowledged once durable, readers
// keep the durable pair meanwhile, and a failed record is a failed save that changes nothing.
TEST_F(ServiceSocialTest, FriendsJournal) {
  // Switches shared with the journal's gate, atomic because other threads use them. "fail" makes
  // records fail. Setting "holding" catches the next flush, and the gate clears it once a flush
  // has arrived. "release" lets that flush go on.
  std::atomic<bool> fail{false}, holding{false}, release{false};
  const store::journaledFile::options o = support::gatedJournal(fail, holding, release);
  ASSERT_TRUE(socialStore->openJournal(o).ok());
  auto [ana, anaID] = registerAccount("Ana", "0420");
  auto [bruno, brunoID] = registerAccount("Bruno", "1111");
  auto [carla, carlaID] = registerAccount("Carla", "2222");
  ASSERT_EQ(social(bruno, R"({"action":"request","name":"Ana","tag":"0420"})").status, 200);
  ASSERT_EQ(social(ana, R"({"action":"acceptFriend","target":")" + brunoID + "\"}").status, 200);
  // Leaves two kinds of pair to work with: ana and bruno are friends, while carla's request to ana
  // stays open.
  ASSERT_EQ(social(carla, R"({"action":"request","name":"Ana","tag":"0420"})").status, 200);
  auto say = [&](const std::string& token, const std::string& to, const std::string& text) {
    return social(token, R"({"action":"message","target":")" + to + R"(","text":")" + text + "\"}");
  };
  auto history = [&](const std::string& token, const std::string& with) {
    return social(token, R"({"action":"history","target":")" + with + "\"}").body;
  };
  ASSERT_EQ(say(bruno, anaID, "oi").status, 200);
  const std::string path = dir + "/data.amizades";
  EXPECT_FALSE(std::filesystem::exists(path));  // in the journal, not folded yet
  auto restarted = [&] {
    std::shared_ptr<social::socialStore> s;
    // Loads a second store from the same path while the first is still running, to see what a
    // restart at this moment would recover.
    base::Status st = social::loadSocial(path, s);
    EXPECT_TRUE(st.ok()) << st.message();
    // A failed load gives an empty string, so the test reports a mismatch instead of crashing on a
    // null pointer.
    return s ? friendsJSON(*s) : std::string();
  };
  // The friends file does not exist yet, so everything the second store knows was read from the
  // journal.
  EXPECT_EQ(restarted(), friendsJSON(*socialStore));

  // Failed records: the save's answer, nothing changed in memory or on the disk.
  const std::string before = friendsJSON(*socialStore);
  fail = true;
  // The list is built in full before the loop body runs, so all three requests are made while
  // records fail. They cover a message, an acceptance and a cancellation.
  for (Reply r : {say(bruno, anaID, "perdida"), social(ana, R"({"action":"acceptFriend","target":")" + carlaID + "\"}"),
                  social(carla, R"({"action":"cancelFriend","target":")" + anaID + "\"}")}) {
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "{\"error\":\"Não foi possível salvar.\"}\n");
  }
  fail = false;
  EXPECT_EQ(friendsJSON(*socialStore), before);
  EXPECT_EQ(restarted(), before);

  // A message being flushed: history and inbox answer at once without it; another message of
  // the pair waits for it (built from the old pair it would drop it).
  release = false;
  // Must be set before the thread starts, or its record could pass through without being held.
  holding = true;
  // The copies made in the capture list are needed where the language does not let a lambda
  // capture structured bindings by name, as in C++17.
  std::thread first([&, bruno = bruno, anaID = anaID] { EXPECT_EQ(say(bruno, anaID, "segura").status, 200); });
  while (holding) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The message is on its way to the disk but not yet durable, so readers must not see it.
  EXPECT_EQ(history(ana, brunoID).find("segura"), std::string::npos);
  EXPECT_EQ(social(ana, R"({"action":"inbox"})").status, 200);
  // Sent in the opposite direction, yet it concerns the same pair of accounts, so it has to queue
  // behind the held one.
  auto second = std::async(std::launch::async, [&, ana = ana, brunoID = brunoID] { return say(ana, brunoID, "depois"); });
  // A timeout is the wanted result: after 100 ms the second message is still waiting.
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  // Both waits below depend on this; joining first would block for good, as the held flush would
  // not end.
  release = true;
  first.join();
  EXPECT_EQ(second.get().status, 200);
  // Both texts must be present. If the second had been built from the pair as it was before the
  // first, "segura" would be missing.
  const std::string both = history(bruno, anaID);
  EXPECT_NE(both.find("segura"), std::string::npos) << both;
  EXPECT_NE(both.find("depois"), std::string::npos) << both;

  // A clean stop leaves the file as the whole-file save writes it, and no journal.
  EXPECT_EQ(restarted(), friendsJSON(*socialStore));
  // Closing folds the journal into the friends file, which did not exist until now, and removes
  // the journal beside it.
  ASSERT_TRUE(socialStore->closeJournal().ok());
  EXPECT_FALSE(std::filesystem::exists(path + ".diario"));
  std::string file;
  ASSERT_TRUE(base::readFile(path, file).ok());
  EXPECT_EQ(file, friendsJSON(*socialStore));
}

}  // namespace
