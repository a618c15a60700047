#pragma once
// Shared set-up for the account, profile and privacy tests: a store in a fresh
// temporary folder with a manual clock and cheap bcrypt, and request helpers.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "base/clock.h"
#include "server/accounts/account_store.h"
#include "tests/support/temp_dir.h"

namespace testutil {

namespace fs = std::filesystem;

inline std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void writeAll(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

inline boost::json::value parse(const std::string& text) { return boost::json::parse(text); }

// The value of the tarvelo_session cookie set by a response, or "" when none.
inline std::string sessionToken(const http::Response& w) {
  for (const std::string& c : w.sentHeaders().values("Set-Cookie")) {
    const std::string prefix = "tarvelo_session=";
    if (c.rfind(prefix, 0) == 0) return c.substr(prefix.size(), c.find(';') - prefix.size());
  }
  return "";
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = tmp.path();
    path = dir + "/data.json.contas";
    reload();
  }

  // Loads a fresh store from the files (like a restart).
  void reload(bool secure = false, const std::string& at = "use-default") {
    std::shared_ptr<accounts::accountStore> s;
    accounts::storeOptions opt;
    opt.clock = &clock;
    opt.hashCost = 4;
    base::Status st = accounts::accountStore::loadAccounts(at == "use-default" ? path : at, secure, s, opt);
    ASSERT_TRUE(st.ok()) << st.message();
    store = s;
  }

  http::Request post(const std::string& body, const std::string& token = "") const {
    http::Request r;
    r.method = "POST";
    r.setTarget("/account");
    r.headers.set("Content-Type", "application/json");
    if (!token.empty()) r.headers.set("Cookie", "tarvelo_session=" + token);
    r.body = body;
    return r;
  }

  http::Request get(const std::string& target, const std::string& token = "") const {
    http::Request r;
    r.method = "GET";
    r.setTarget(target);
    if (!token.empty()) r.headers.set("Cookie", "tarvelo_session=" + token);
    return r;
  }

  http::Response account(const std::string& body, const std::string& token = "") {
    http::Response w;
    store->handle(post(body, token), w);
    return w;
  }

  // Registers an account and returns its session token.
  std::string registerAccount(const std::string& email, const std::string& name,
                              const std::string& tag, const std::string& password = "senha-muito-boa") {
    boost::json::object o{{"action", "register"}, {"email", email}, {"password", password},
                          {"name", name}, {"tag", tag}};
    http::Response w = account(boost::json::serialize(o));
    EXPECT_EQ(w.status(), 200) << w.body();
    return sessionToken(w);
  }

  std::string idOf(const std::string& token) {
    return store->identify(post("{}", token)).accountID;
  }

  // Makes the next save of `file` fail: a folder where its temporary file goes.
  void breakSaves(const std::string& file) { fs::create_directories(file + ".tmp"); }
  void mendSaves(const std::string& file) { fs::remove_all(file + ".tmp"); }

  base::ManualClock clock;
  support::TempDir tmp{"tarvelo-accounts"};
  std::string dir;
  std::string path;
  std::shared_ptr<accounts::accountStore> store;
};

}  // namespace testutil
