/*
 * Exercises the account store directly: the attempt limit, the life of sessions, loading from disk
 * and the friend lookup. The fixture gives each test an empty folder and a manual clock, so hours
 * pass by moving the clock. Tests of loading write the accounts file at path, or the sessions file
 * at path plus .sessoes, and then load a store from them. Session tokens reach the store as
 * cookies, while the sessions file is keyed by their digests.
 */
#include <gtest/gtest.h>

#include <chrono>

#include <boost/json/serialize.hpp>

#include "base/random.h"
#include "base/rfc3339.h"
#include "server/accounts/store_fixture.h"

namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

class AccountStore : public testutil::StoreTest {};

TEST_F(AccountStore, AttemptWindowIsFixedAndCountsPerEmailAndInAll) {
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(store->allowHash("a@x.com")) << i;
  EXPECT_FALSE(store->allowHash("a@x.com"));  // eleventh for one e-mail
  EXPECT_TRUE(store->allowHash("b@x.com"));   // others still pass
  clock.advance(59s);
  EXPECT_FALSE(store->allowHash("a@x.com"));  // the window does not slide
  for (int i = 0; i < 109; ++i) ASSERT_TRUE(store->allowHash("c" + std::to_string(i) + "@x.com"));
  EXPECT_FALSE(store->allowHash("fresh@x.com"));  // 121st in the window, refused for everyone
  clock.advance(1s);                               // exactly at the end: still the same window
  EXPECT_FALSE(store->allowHash("fresh@x.com"));
  clock.advance(1ms);
  // This attempt is the first of ten in the new window, so nine more pass and the next one is
  // refused.
  EXPECT_TRUE(store->allowHash("a@x.com"));  // the first attempt after the window opens a new one
  for (int i = 0; i < 9; ++i) ASSERT_TRUE(store->allowHash("a@x.com"));
  EXPECT_FALSE(store->allowHash("a@x.com"));
}

TEST_F(AccountStore, SessionsFileIsFilteredAtLoad) {
  std::string token = registerAccount("ana@example.com", "Ana", "0001");
  std::string id = idOf(token);
  const std::string expires = base::formatRFC3339(clock.now() + 24h);
  auto entry = [](const std::string& account, const std::string& until) {
    return json::object{{"AccountID", account}, {"Expires", until}};
  };
  json::object sessions;
  // Of these five entries only "good" may survive the load. The second key is too short, the third
  // has the right 64 characters but starts with zz, and the last two are well formed but expired
  // or tied to an account that does not exist.
  sessions[base::sessionDigest("good")] = entry(id, expires);
  sessions[base::sessionDigest("good").substr(2)] = entry(id, expires);              // 62 hex
  sessions["zz" + base::sessionDigest("short").substr(2)] = entry(id, expires);      // not hex
  sessions[base::sessionDigest("expired")] = entry(id, base::formatRFC3339(clock.now() - 1s));
  sessions[base::sessionDigest("orphan")] = entry(base::secret(), expires);
  testutil::writeAll(path + ".sessoes", json::serialize(sessions));
  reload();
  EXPECT_EQ(idOf("good"), id);
  EXPECT_EQ(idOf("expired"), "");
  EXPECT_EQ(idOf("orphan"), "");
  // The file is left as it was until the next session change, which writes only kept entries.
  EXPECT_EQ(testutil::parse(testutil::readAll(path + ".sessoes")).as_object().size(), 5u);
  std::string fresh;
  ASSERT_TRUE(store->createSession(id, "", fresh).ok());
  json::value written = testutil::parse(testutil::readAll(path + ".sessoes"));
  // The two entries are "good" and the session just created. The one from the registration is gone
  // because the hand-written file replaced it.
  EXPECT_EQ(written.as_object().size(), 2u);
  EXPECT_TRUE(written.as_object().contains(base::sessionDigest("good")));
  EXPECT_EQ(written.at(base::sessionDigest("good")).at("Expires").as_string(), expires);
}

TEST_F(AccountStore, IdentifyDropsExpiredSessions) {
  std::string token = registerAccount("ana@example.com", "Ana", "0001");
  std::string id = idOf(token);
  http::Request noCookie = post("{}");
  EXPECT_EQ(store->identify(noCookie).accountID, "");
  EXPECT_EQ(idOf("unknown-token"), "");
  http::Request other = post("{}");
  // With two cookies of the same name the first one counts, so the trailing x must not hide the
  // real token.
  other.headers.set("Cookie", "theme=dark; tarvelo_session=" + token + "; tarvelo_session=x");
  accounts::identity who = store->identify(other);
  EXPECT_EQ(who.accountID, id);
  EXPECT_EQ(who.digest, base::sessionDigest(token));

  clock.advance(720h);  // the last valid instant
  EXPECT_EQ(idOf(token), id);
  clock.advance(1ns);
  // This lookup is what removes the entry. Without it, moving the clock back below would find the
  // session valid again.
  EXPECT_EQ(idOf(token), "");
  clock.advance(-1h);  // the entry is gone from memory, not just out of date
  EXPECT_EQ(idOf(token), "");
}

TEST_F(AccountStore, LoadErrors) {
  // A missing file gives an empty store.
  std::shared_ptr<accounts::accountStore> s;
  EXPECT_TRUE(accounts::accountStore::loadAccounts(dir + "/missing.contas", false, s).ok());
  // A null sessions field means that the case has no sessions file, so the error must come from
  // the accounts file.
  struct loadCase {
    const char* accounts;
    const char* sessions;
    const char* message;
  };
  const loadCase cases[] = {
      {"null", nullptr, "arquivo de contas inválido"},
      {"{\"a@x.com\":", nullptr, "arquivo de contas inválido"},
      {"[]", nullptr, "arquivo de contas inválido"},
      {"{\"a@x.com\":{\"ID\":7}}", nullptr, "arquivo de contas inválido"},
      {"{}", "{", "arquivo de sessões inválido"},
      {"{}", "{\"ab\":{\"Expires\":\"amanhã\"}}", "arquivo de sessões inválido"},
  };
  for (const loadCase& c : cases) {
    testutil::writeAll(path, c.accounts);
    // Clears what an earlier case left, so that its sessions file cannot cause this case's error.
    std::filesystem::remove(path + ".sessoes");
    if (c.sessions) testutil::writeAll(path + ".sessoes", c.sessions);
    base::Status st = accounts::accountStore::loadAccounts(path, false, s);
    EXPECT_FALSE(st.ok()) << c.accounts;
    EXPECT_EQ(st.message(), c.message) << c.accounts;
  }
  // Null entries are skipped; an unreadable file is an error of its own.
  testutil::writeAll(path, "{\"a@x.com\":null}");
  std::filesystem::remove(path + ".sessoes");
  EXPECT_TRUE(accounts::accountStore::loadAccounts(path, false, s).ok());
  std::filesystem::remove(path);
  // A folder in place of the file exists but cannot be read as one, which must not be reported as
  // invalid content.
  std::filesystem::create_directories(path);
  base::Status st = accounts::accountStore::loadAccounts(path, false, s);
  EXPECT_FALSE(st.ok());
  EXPECT_NE(st.message(), "arquivo de contas inválido");
}

TEST_F(AccountStore, FriendAccountMatchesCaseFoldedNameAndExactTag) {
  registerAccount("ana@example.com", "ana", "0420");
  std::string id = idOf(registerAccount("zoe@example.com", "Zoë", "0420"));
  // Looks up and reads the name under the store lock, and returns a copy that outlives it, or "-"
  // for no match. Both accounts have tag 0420, so the name has to decide.
  auto find = [&](const std::string& name, const std::string& tag) {
    auto l = store->lock();
    std::shared_ptr<accounts::Account> a = store->friendAccount(name, tag);
    return a ? a->Name : std::string("-");
  };
  EXPECT_EQ(find("Ana", "0420"), "ana");
  EXPECT_EQ(find("ANA", "0420"), "ana");
  EXPECT_EQ(find("ZOË", "0420"), "Zoë");
  EXPECT_EQ(find("Zoe", "0420"), "-");
  EXPECT_EQ(find("Ana", "12a4"), "-");
  EXPECT_EQ(find("Ana", "123"), "-");
  EXPECT_EQ(find("Ana", "04200"), "-");
  EXPECT_EQ(find("Ana", "٠٤٢٠"), "-");  // Arabic-Indic digits
  EXPECT_EQ(find("Ana", "0421"), "-");
  EXPECT_FALSE(id.empty());
}

TEST_F(AccountStore, CreateSessionPurgesExpiredOnesAndKeepsThemPurgedOnFailure) {
  std::string first = registerAccount("ana@example.com", "Ana", "0001");
  std::string id = idOf(first);
  clock.advance(700h);
  std::string second;
  ASSERT_TRUE(store->createSession(id, "", second).ok());
  // The clock is now 721 h after the registration, 1 h past the first session's 720 h, while the
  // second session is 21 h old.
  clock.advance(21h);  // first expired, second valid
  breakSaves(path + ".sessoes");
  std::string third;
  EXPECT_FALSE(store->createSession(id, base::sessionDigest(second), third).ok());
  EXPECT_EQ(idOf(second), id);  // replaced session put back
  // Back at 700 h the first session would be valid if it were still in memory. It must not be
  // looked up before this point, since identify itself drops expired entries and would hide a
  // missing purge.
  clock.advance(-21h);
  EXPECT_EQ(idOf(first), "");   // purged and stays purged
}

}  // namespace
