// The social endpoint and the profile picture route of the rooms service, with the
// real account store.
#include <gtest/gtest.h>

#include <filesystem>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "base/clock.h"
#include "server/accounts/account_store.h"
#include "server/rooms/service.h"
#include "server/social/social_store.h"
#include "tests/support/temp_dir.h"

namespace {

namespace json = boost::json;

// A 1x1 PNG.
const std::string kPNG = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";

struct Reply {
  int status;
  std::string body;
  http::Headers headers;
};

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
    ASSERT_TRUE(social::loadSocial(dir + "/data.amizades", socialStore).ok());
    service = std::make_unique<rooms::Service>(rooms::Rooms{}, "", nullptr, accountStore, socialStore, clock);
  }

  static http::Request request(const std::string& method, const std::string& target, const std::string& token,
                               const std::string& body = "") {
    http::Request r;
    r.method = method;
    r.setTarget(target);
    r.headers.set("Content-Type", "application/json");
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
    accountStore->handle(request("POST", "/account", "", json::serialize(o)), w);
    EXPECT_EQ(w.status(), 200) << w.body();
    std::string token;
    for (const std::string& c : w.sentHeaders().values("Set-Cookie")) {
      if (c.rfind("tarvelo_session=", 0) == 0) token = c.substr(16, c.find(';') - 16);
    }
    return {token, std::string(json::parse(w.body()).at("id").as_string())};
  }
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
    r.pathValues = {{"id", id}, {"version", version}, {"kind", kind}};
    http::Response w;
    service->privateProfileArtwork(r, w);
    return reply(w);
  }
};

TEST_F(ServiceSocialTest, FrameRefusals) {
  Reply r = social("", R"({"action":"inbox"})");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, "{\"error\":\"Entre na sua conta.\"}\n");
  EXPECT_EQ(r.headers.get("Content-Type"), "application/json");
  EXPECT_EQ(r.headers.get("Cache-Control"), "no-store");
  auto [token, id] = registerAccount("Ana", "0420");
  for (std::string bad : std::vector<std::string>{"", "nope", R"({"action":1})", "{\"action\":\"inbox\",\"text\":\"" + std::string(9000, 'x') + "\"}"}) {
    r = social(token, bad);
    EXPECT_EQ(r.status, 400) << bad.substr(0, 30);
    EXPECT_EQ(r.body, "{\"error\":\"Dados inválidos.\"}\n");
  }
  r = social(token, R"({"action":"dance"})");
  EXPECT_EQ(r.body, "{\"error\":\"Ação inválida.\"}\n");
}

TEST_F(ServiceSocialTest, RequestByNameAndTagThroughTheAccountStore) {
  auto [ana, anaID] = registerAccount("Ana", "0420");
  auto [bruno, brunoID] = registerAccount("Bruno", "1111");
  EXPECT_EQ(social(bruno, R"({"action":"request","name":"  aNA ","tag":"0421"})").status, 404);
  EXPECT_EQ(social(bruno, R"({"action":"request","name":"Ana","tag":"420"})").status, 404);
  Reply r = social(bruno, R"({"action":"request","name":"  aNA ","tag":"0420"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{}\n");

  // The inbox names people by profile name, else account name; pending shows no avatar.
  saveProfile(bruno, R"({"name":"Bruno B.","icon":")" + kPNG + "\"}");
  json::value inbox = json::parse(social(ana, R"({"action":"inbox"})").body);
  EXPECT_EQ(json::serialize(inbox),
            R"({"call":null,"contacts":[{"ID":")" + brunoID +
                R"(","Name":"Bruno B.","Avatar":"","State":"incoming","Presence":""}],"voiceAvailable":false})");
  ASSERT_EQ(social(ana, R"({"action":"acceptFriend","target":")" + brunoID + "\"}").status, 200);
  inbox = json::parse(social(ana, R"({"action":"inbox"})").body);
  const json::value& contact = inbox.at("contacts").at(0);
  EXPECT_EQ(contact.at("State").as_string(), "friend");
  EXPECT_EQ(contact.at("Presence").as_string(), "offline");
  std::string avatar(contact.at("Avatar").as_string());
  EXPECT_EQ(avatar.rfind("/art/profile/" + brunoID + "/", 0), 0u) << avatar;
  EXPECT_EQ(avatar.substr(avatar.size() - 5), "/icon");
}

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
  ASSERT_EQ(social(pending, R"({"action":"request","name":"Olga","tag":"1000"})").status, 200);
  rooms::Room room;
  room.Users = {{ownerID, {"Olga", "owner"}}, {mateID, {"Maria", "member"}}};
  service->rooms["roomkey"] = room;

  auto served = [&](const Reply& r) {
    return r.status == 200 && r.headers.get("Content-Type") == "image/png" &&
           r.headers.get("Cache-Control") == "private, no-store" && r.body.size() > 8;
  };
  auto bare404 = [](const Reply& r) { return r.status == 404 && r.body.empty(); };
  EXPECT_TRUE(served(picture(owner, ownerID, version, "icon")));
  EXPECT_TRUE(served(picture(owner, ownerID, version, "cover")));
  EXPECT_TRUE(served(picture(friendT, ownerID, version, "icon")));
  EXPECT_TRUE(served(picture(mate, ownerID, version, "cover")));
  EXPECT_TRUE(bare404(picture(pending, ownerID, version, "icon")));
  EXPECT_TRUE(bare404(picture(stranger, ownerID, version, "icon")));
  EXPECT_TRUE(bare404(picture("", ownerID, version, "icon")));
  EXPECT_TRUE(bare404(picture("bogus", ownerID, version, "icon")));
  EXPECT_TRUE(bare404(picture(owner, ownerID, version, "Icon")));
  EXPECT_TRUE(bare404(picture(owner, ownerID, version, "banner")));
  EXPECT_TRUE(bare404(picture(owner, strangerID, "", "icon")));  // no profile
  EXPECT_TRUE(bare404(picture(owner, "0123456789abcdef0123456789abcdef", version, "icon")));

  // The owner leaves every shared room: the room mate loses sight.
  service->rooms["roomkey"].Users.erase(ownerID);
  EXPECT_TRUE(bare404(picture(mate, ownerID, version, "icon")));
  EXPECT_TRUE(served(picture(friendT, ownerID, version, "icon")));

  // A new picture: the old URL is gone, the new one serves.
  view = saveProfile(owner, R"({"name":"Olga","icon":")" + kPNG + "\"}");
  const std::string next(view.at("version").as_string());
  ASSERT_NE(next, version);
  EXPECT_TRUE(bare404(picture(owner, ownerID, version, "icon")));
  EXPECT_TRUE(served(picture(friendT, ownerID, next, "icon")));
  // Removing the cover leaves nothing to serve.
  view = saveProfile(owner, R"({"name":"Olga","cover":""})");
  EXPECT_TRUE(bare404(picture(owner, ownerID, std::string(view.at("version").as_string()), "cover")));
}

}  // namespace
