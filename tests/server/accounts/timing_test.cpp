#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "server/accounts/password.h"
#include "server/accounts/store_fixture.h"

namespace {

// An unknown e-mail must cost as much bcrypt work as a wrong password, so the reply time does
// not tell which e-mails have accounts. "As much" is checked on the parameters (the stand-in
// hash has the cost of new hashes) and on real time with a lower bound only: a login that
// skipped bcrypt answers in well under a millisecond, while cost 12 takes far longer than
// 10 ms on any machine, however loaded.
TEST(AccountTiming, UnknownEmailDoesTheSameBcryptWorkAsAWrongPassword) {
  const int cost = accounts::storeOptions{}.hashCost;
  std::string hash;
  ASSERT_TRUE(accounts::hashPassword("senha-da-ana", cost, hash).ok());
  ASSERT_EQ(hash.substr(0, 7), "$2b$" + std::to_string(cost) + "$");
  EXPECT_EQ(std::string(accounts::kUnknownAccountHash.substr(0, 7)), hash.substr(0, 7));
  EXPECT_EQ(accounts::kUnknownAccountHash.size(), hash.size());

  std::shared_ptr<accounts::accountStore> store;
  ASSERT_TRUE(accounts::accountStore::loadAccounts("", false, store).ok());
  auto call = [&](const std::string& body) {
    http::Request r;
    r.method = "POST";
    r.setTarget("/account");
    r.headers.set("Content-Type", "application/json");
    r.body = body;
    http::Response w;
    auto start = std::chrono::steady_clock::now();
    store->handle(r, w);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return std::make_pair(w.status(), seconds);
  };
  ASSERT_EQ(call(R"({"action":"register","email":"ana@example.com","password":"senha-da-ana",)"
                 R"("name":"Ana","tag":"0001"})")
                .first,
            200);
  auto wrong = call(R"({"action":"login","email":"ana@example.com","password":"senha-errada"})");
  auto unknown = call(R"({"action":"login","email":"zoe@example.com","password":"senha-errada"})");
  ASSERT_EQ(wrong.first, 401);
  ASSERT_EQ(unknown.first, 401);
  RecordProperty("wrong_password_ms", static_cast<int>(wrong.second * 1000));
  RecordProperty("unknown_email_ms", static_cast<int>(unknown.second * 1000));
  EXPECT_GT(wrong.second, 0.01) << "no bcrypt work for a wrong password";
  EXPECT_GT(unknown.second, 0.01) << "no bcrypt work for an unknown e-mail";
}

}  // namespace
