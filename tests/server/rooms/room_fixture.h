#pragma once
// A rooms service with a manual clock, an in-memory account store and a rooms file in a
// fresh temporary folder, plus helpers that call the handlers the way a browser would.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/random.h"
#include "server/accounts/account_store.h"
#include "server/http/request.h"
#include "server/http/response.h"
#include "server/rooms/service.h"
#include "tests/support/temp_dir.h"

namespace rooms::testing {

namespace json = boost::json;

// A browser tab of one signed-in account.
struct Tab {
  std::string account;  // account ID
  std::string cookie;   // session token
  std::string key;      // X-Tarvelo-Session
};

// A media server stand-in that records what it is told and can be made to refuse.
class FakeMedia : public MediaBridge {
 public:
  base::Status moderate(const std::string& roomKey, const std::string& callKey, const std::string& identity,
                        const std::string& action) override {
    calls.push_back(action + " " + identity + " " + callKey.substr(0, callKey.find('\0')));
    return refuse ? base::Status::Error("refused") : base::Status::OK();
  }
  base::Status issue(const std::string&, const std::string&, const std::string& identity, bool micLocked,
                     const Profile& profile, std::string& url, std::string& token) override {
    if (refuse) return base::Status::Error("refused");
    url = "wss://media.test";
    token = identity + (micLocked ? ":locked" : ":open") + (profile.Adult ? ":adult" : "");
    return base::Status::OK();
  }
  std::vector<std::string> calls;
  bool refuse = false;
};

class RoomsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = tmp.path();
    path = dir + "/servidores.json";
    accounts::storeOptions opts;
    opts.clock = &clock;
    ASSERT_TRUE(accounts::accountStore::loadAccounts("", false, store, opts).ok());
    svc = std::make_unique<Service>(Rooms{}, path, nullptr, store, nullptr, clock);
  }

  // A signed-in account with one tab.
  Tab signIn(const std::string& account) {
    std::string token;
    EXPECT_TRUE(store->createSession(account, "", token).ok());
    return Tab{account, token, base::secret()};
  }
  // Another tab of the same login.
  Tab secondTab(const Tab& t) { return Tab{t.account, t.cookie, base::secret()}; }

  http::Response api(const Tab& t, const std::string& body) {
    http::Request req;
    req.method = "POST";
    req.setTarget("/api");
    req.headers.set("Content-Type", "application/json");
    req.headers.set("Cookie", "tarvelo_session=" + t.cookie);
    req.headers.set("X-Tarvelo-Session", t.key);
    req.body = body;
    http::Response w;
    svc->api(req, w);
    return w;
  }
  // api() with {"action":action,"room":room} plus extra members (a JSON fragment).
  http::Response act(const Tab& t, const std::string& action, const std::string& room,
                     const std::string& extra = "") {
    std::string body = "{\"action\":\"" + action + "\",\"room\":\"" + room + "\"";
    if (!extra.empty()) body += "," + extra;
    body += "}";
    return api(t, body);
  }
  // A poll that sends the account ID as profile name unless `extra` has a profile.
  json::value poll(const Tab& t, const std::string& room, const std::string& extra = "") {
    std::string body = extra;
    if (body.find("\"profile\"") == std::string::npos)
      body = "\"profile\":{\"name\":\"" + t.account + "\"}" + (body.empty() ? "" : "," + body);
    http::Response w = act(t, "poll", room, body);
    EXPECT_EQ(w.status(), 200) << w.body();
    return parse(w);
  }
  http::Response get(const Tab* t, const std::string& target, void (Service::*handler)(const http::Request&,
                                                                                      http::Response&)) {
    http::Request req;
    req.method = "GET";
    req.setTarget(target);
    if (t) req.headers.set("Cookie", "tarvelo_session=" + t->cookie);
    http::Response w;
    (svc.get()->*handler)(req, w);
    return w;
  }

  // Creates a room owned by `owner` and answers its key.
  std::string createRoom(const Tab& owner, const std::string& name = "Sala") {
    http::Response w = api(owner, "{\"action\":\"create\",\"name\":\"" + name + "\",\"profile\":{\"name\":\"" +
                                      owner.account + "\"}}");
    EXPECT_EQ(w.status(), 200) << w.body();
    return std::string(parse(w).at("room").as_string());
  }
  // `t` joins and polls the room under its account ID as profile name.
  void join(const Tab& t, const std::string& room) {
    http::Response w = act(t, "join", room, "\"profile\":{\"name\":\"" + t.account + "\"}");
    EXPECT_EQ(w.status(), 200) << w.body();
  }
  // Gives `account` a role directly (and saves).
  void setRole(const std::string& room, const std::string& account, const std::string& role) EXCLUDES(svc->mutex()) {
    base::MutexLock l(svc->mutex());
    svc->rooms().at(room).Users[account].Role = role;
    ASSERT_TRUE(svc->save().ok());
  }
  // The room (read after the handlers under test returned; the reference outlives the lock).
  Room& room(const std::string& key) EXCLUDES(svc->mutex()) {
    base::MutexLock l(svc->mutex());
    return lockedRoom(key);
  }
  Room& lockedRoom(const std::string& key) REQUIRES(svc->mutex()) { return svc->rooms().at(key); }
  Rooms allRooms() EXCLUDES(svc->mutex()) {
    base::MutexLock l(svc->mutex());
    return svc->rooms();
  }
  std::string shownPresence(const std::string& accountID) EXCLUDES(svc->mutex()) {
    base::MutexLock l(svc->mutex());
    return svc->userPresence(accountID, clock.now());
  }
  size_t presenceTabs(const std::string& accountID) EXCLUDES(svc->mutex()) {
    base::MutexLock l(svc->mutex());
    return svc->presenceTabs(accountID);
  }

  static json::value parse(const http::Response& w) {
    std::string b = w.body();
    EXPECT_TRUE(!b.empty() && b.back() == '\n') << b;
    return json::parse(b);
  }
  static std::string error(const http::Response& w) {
    json::value v = parse(w);
    return v.is_object() && v.as_object().contains("error") ? std::string(v.at("error").as_string()) : "";
  }
  std::string fileBytes() const {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  // Makes every later save fail (a directory where the temporary file goes).
  void breakSaving() { std::filesystem::create_directory(path + ".tmp"); }
  void mendSaving() { std::filesystem::remove_all(path + ".tmp"); }
  // The in-memory rooms as file bytes (for exact before/after comparisons).
  std::string memoryBytes() EXCLUDES(svc->mutex()) {
    base::MutexLock l(svc->mutex());
    return encodeRooms(svc->rooms());
  }

  base::ManualClock clock;
  support::TempDir tmp{"tarvelo-rooms"};
  std::string dir, path;
  std::shared_ptr<accounts::accountStore> store;
  std::unique_ptr<Service> svc;
};

// Checks that `change` fails with 500 `message` while saving is broken and leaves file and
// memory exactly as they were.
#define EXPECT_UNDONE(change, message)                                      \
  do {                                                                      \
    const std::string fileBefore = fileBytes();                             \
    const std::string memBefore = memoryBytes();                            \
    breakSaving();                                                          \
    http::Response w_ = (change);                                           \
    mendSaving();                                                           \
    EXPECT_EQ(w_.status(), 500) << w_.body();                               \
    EXPECT_EQ(error(w_), message);                                          \
    EXPECT_EQ(fileBytes(), fileBefore);                                     \
    EXPECT_EQ(memoryBytes(), memBefore);                                    \
  } while (0)

}  // namespace rooms::testing
