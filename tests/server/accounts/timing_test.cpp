#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "server/accounts/store_fixture.h"

namespace {

// An unknown e-mail must cost as much bcrypt work as a wrong password, so the reply
// time does not tell which e-mails have accounts. Real cost-12 hashes, measured once.
TEST(AccountTiming, UnknownEmailTakesAsLongAsAWrongPassword) {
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
  // The fastest of three runs of each, interleaved, to keep other load on the machine out.
  double wrong = 1e9, unknown = 1e9;
  for (int i = 0; i < 3; ++i) {
    auto a = call(R"({"action":"login","email":"ana@example.com","password":"senha-errada"})");
    auto b = call(R"({"action":"login","email":"zoe@example.com","password":"senha-errada"})");
    ASSERT_EQ(a.first, 401);
    ASSERT_EQ(b.first, 401);
    wrong = std::min(wrong, a.second);
    unknown = std::min(unknown, b.second);
  }
  RecordProperty("wrong_password_ms", static_cast<int>(wrong * 1000));
  RecordProperty("unknown_email_ms", static_cast<int>(unknown * 1000));
  EXPECT_GT(wrong, 0.01);  // real bcrypt work happened
  EXPECT_NEAR(unknown / wrong, 1.0, 0.2) << "wrong " << wrong << " s, unknown " << unknown << " s";
}

}  // namespace
