// identify and memberAvatars against a store of 1,000 accounts with sessions,
// half of them with a profile picture.
#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/random.h"
#include "server/accounts/account_store.h"

namespace {

constexpr int kUsers = 1000;

struct population {
  std::shared_ptr<accounts::accountStore> store;
  std::vector<std::string> tokens;
  std::map<std::string, int> users;  // a room's users: account ID -> anything
};

// A tiny valid PNG (1 x 1) for the accounts that have an icon.
const char kPixel[] =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";

base::ManualClock clock;

population& setUp() {
  static population p = [] {
    population out;
    accounts::storeOptions opt;
    opt.clock = &clock;
    opt.hashCost = 4;  // registration cost is not what is measured
    accounts::accountStore::loadAccounts("", false, out.store, opt);
    for (int i = 0; i < kUsers; ++i) {
      http::Request r;
      r.method = "POST";
      r.headers.set("Content-Type", "application/json");
      char tag[8];
      snprintf(tag, sizeof tag, "%04d", i);
      r.body = std::string(R"({"action":"register","email":"u)") + std::to_string(i) +
               R"(@example.com","password":"senha-muito-boa","name":"Pessoa","tag":")" + tag + "\"}";
      http::Response w;
      out.store->handle(r, w);
      std::string cookie = w.sentHeaders().get("Set-Cookie");
      std::string token = cookie.substr(16, 64);
      out.tokens.push_back(token);
      http::Request c;
      c.headers.set("Cookie", "tarvelo_session=" + token);
      std::string id = out.store->identify(c).accountID;
      out.users[id] = 1;
      if (i % 2 == 0) {
        http::Request pr;
        pr.method = "POST";
        pr.headers.set("Content-Type", "application/json");
        pr.headers.set("Cookie", "tarvelo_session=" + token);
        pr.body = std::string(R"({"name":"Pessoa","icon":")") + kPixel + "\"}";
        http::Response pw;
        out.store->handleProfile(pr, pw);
      }
      // Registrations are bounded per 60 s window; move past it now and then.
      if (i % 100 == 99) clock.advance(std::chrono::seconds(61));
    }
    return out;
  }();
  return p;
}

void BM_identify(benchmark::State& state) {
  population& p = setUp();
  std::vector<http::Request> requests(p.tokens.size());
  for (size_t i = 0; i < p.tokens.size(); ++i)
    requests[i].headers.set("Cookie", "theme=dark; tarvelo_session=" + p.tokens[i]);
  size_t i = 0;
  for (auto _ : state) {
    accounts::identity who = p.store->identify(requests[i]);
    benchmark::DoNotOptimize(who);
    i = (i + 1) % requests.size();
  }
}
BENCHMARK(BM_identify);

void BM_memberAvatars(benchmark::State& state) {
  population& p = setUp();
  for (auto _ : state) {
    std::map<std::string, std::string> avatars = p.store->memberAvatars(p.users);
    benchmark::DoNotOptimize(avatars);
  }
  state.SetItemsProcessed(state.iterations() * p.users.size());
}
BENCHMARK(BM_memberAvatars);

}  // namespace
