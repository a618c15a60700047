// The accounts and sessions files written through their journals: a restart finds every
// acknowledged change, a failed record leaves memory as it was, and readers keep the old
// account until the new one is durable.
#include <atomic>
#include <future>
#include <thread>

#include "base/random.h"
#include "server/accounts/store_fixture.h"
#include "tests/support/journal_gate.h"

namespace {

class AccountsJournal : public testutil::StoreTest {
 protected:
  void openJournals() {
    const store::journaledFile::options o = support::gatedJournal(fail, holding, release);
    ASSERT_TRUE(store->openJournals(o).ok());
  }
  // A restart without a clean stop: load from the files and journals as the kill left them.
  std::shared_ptr<accounts::accountStore> restarted() {
    std::shared_ptr<accounts::accountStore> s;
    accounts::storeOptions opt;
    opt.clock = &clock;
    opt.hashCost = 4;
    base::Status st = accounts::accountStore::loadAccounts(path, false, s, opt);
    EXPECT_TRUE(st.ok()) << st.message();
    return s;
  }
  http::Response profile(const std::string& body, const std::string& token) {
    http::Request r = post(body, token);
    r.setTarget("/profile");
    http::Response w;
    store->handleProfile(r, w);
    return w;
  }
  std::string nameOf(accounts::accountStore& s, const std::string& id) {
    auto a = s.account(id);
    return a && a->Settings ? a->Settings->profile.Name : "";
  }

  std::atomic<bool> fail{false}, holding{false}, release{false};
};

TEST_F(AccountsJournal, RestartFindsEveryAcknowledgedChange) {
  openJournals();
  std::string ana = registerAccount("ana@example.com", "Ana", "0001");
  std::string bia = registerAccount("bia@example.com", "Bia", "0002");
  ASSERT_EQ(account(R"({"action":"setTag","tag":"0007"})", ana).status(), 200);
  ASSERT_EQ(profile(R"({"name":"Ana Paula","bio":"oi"})", ana).status(), 200);
  ASSERT_EQ(account(R"({"action":"logout"})", bia).status(), 200);
  const std::string anaID = idOf(ana);

  auto s = restarted();
  EXPECT_EQ(s->identify(post("{}", ana)).accountID, anaID);
  EXPECT_EQ(s->identify(post("{}", bia)).accountID, "");
  EXPECT_EQ(s->account(anaID)->Tag, "0007");
  EXPECT_EQ(nameOf(*s, anaID), "Ana Paula");

  // A clean stop leaves the files whole, as saving them whole would have, and no journal.
  ASSERT_TRUE(store->closeJournals().ok());
  EXPECT_FALSE(testutil::fs::exists(path + ".diario"));
  EXPECT_FALSE(testutil::fs::exists(path + ".sessoes.diario"));
  const std::string accountsFile = testutil::readAll(path), sessionsFile = testutil::readAll(path + ".sessoes");
  reload();
  std::string again;
  ASSERT_TRUE(store->createSession(anaID, "", again).ok());  // writes both files whole (no journal)
  ASSERT_TRUE(store->revokeSession(base::sessionDigest(again)).ok());
  EXPECT_EQ(testutil::readAll(path + ".sessoes"), sessionsFile);
  ASSERT_EQ(account(R"({"action":"setTag","tag":"0007"})", ana).status(), 200);
  EXPECT_EQ(testutil::readAll(path), accountsFile);
}

TEST_F(AccountsJournal, AFailedRecordIsAnsweredAsAFailedSave) {
  openJournals();
  std::string ana = registerAccount("ana@example.com", "Ana", "0001");
  const std::string id = idOf(ana);
  fail = true;
  http::Response w = account(R"({"action":"setTag","tag":"0009"})", ana);
  EXPECT_EQ(w.status(), 500);
  EXPECT_NE(w.body().find("Não foi possível salvar a tag."), std::string::npos) << w.body();
  w = profile(R"({"name":"Outra"})", ana);
  EXPECT_EQ(w.status(), 500);
  EXPECT_NE(w.body().find("Não foi possível salvar o perfil."), std::string::npos) << w.body();
  w = account(R"({"action":"register","email":"bia@example.com","password":"senha-muito-boa","name":"Bia","tag":"0002"})");
  EXPECT_EQ(w.status(), 500);
  EXPECT_NE(w.body().find("Não foi possível salvar a conta."), std::string::npos) << w.body();
  w = account(R"({"action":"logout"})", ana);
  EXPECT_EQ(w.status(), 500);
  fail = false;
  EXPECT_EQ(store->account(id)->Tag, "0001");
  EXPECT_EQ(nameOf(*store, id), "");
  EXPECT_EQ(idOf(ana), id);  // the session the failed logout meant to end still works
  auto s = restarted();
  EXPECT_EQ(s->account(id)->Tag, "0001");
  EXPECT_EQ(s->identify(post("{}", ana)).accountID, id);
  EXPECT_EQ(s->friendAccount("Bia", "0002"), nullptr);
  // The e-mail of the failed registration is free.
  registerAccount("bia@example.com", "Bia", "0002");
}

TEST_F(AccountsJournal, ReadersSeeTheOldAccountUntilTheNewOneIsDurable) {
  openJournals();
  std::string ana = registerAccount("ana@example.com", "Ana", "0001");
  const std::string id = idOf(ana);
  ASSERT_EQ(profile(R"({"name":"Antes"})", ana).status(), 200);
  release = false;
  holding = true;
  auto save = std::async(std::launch::async, [&] { return profile(R"({"name":"Depois"})", ana); });
  while (holding) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The record is being written: reads answer at once, with the durable profile.
  EXPECT_EQ(nameOf(*store, id), "Antes");
  EXPECT_EQ(idOf(ana), id);
  release = true;
  EXPECT_EQ(save.get().status(), 200);
  EXPECT_EQ(nameOf(*store, id), "Depois");
}

}  // namespace
