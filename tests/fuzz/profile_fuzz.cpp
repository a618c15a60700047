// POST /profile as the route runs it for a signed-in account of an in-memory store:
// decoding, names, colours and both pictures.
#include <memory>

#include "base/json.h"
#include "fuzz/fuzz.h"
#include "server/accounts/account_store.h"
#include "server/http/request.h"
#include "server/http/response.h"

namespace {

// Registers one account through the store's own handler, keeps its session cookie, and then posts
// each input as a profile change under that cookie. The store and cookie are made on the first
// input and shared by the later ones, so registration runs once per process.
struct Signed {
  std::shared_ptr<accounts::accountStore> store;
  std::string cookie;
};

Signed signIn() {
  Signed s;
  accounts::storeOptions opt;
  opt.hashCost = 4;
  FUZZ_CHECK(accounts::accountStore::loadAccounts("", false, s.store, opt).ok());
  http::Request req;
  req.method = "POST";
  req.setTarget("/account");
  req.headers.set("Content-Type", "application/json");
  req.body = R"({"action":"register","email":"ana@exemplo.com","password":"senha-muito-boa","name":"Ana","tag":"1234"})";
  http::Response w;
  s.store->handle(req, w);
  FUZZ_CHECK(w.status() == 200);
  // Cutting at the first ';' drops the attributes: "tarvelo_session=abc; Path=/" becomes
  // "tarvelo_session=abc", the form a Cookie request header takes.
  for (const std::string& c : w.sentHeaders().values("Set-Cookie"))
    if (c.rfind("tarvelo_session=", 0) == 0) s.cookie = c.substr(0, c.find(';'));
  FUZZ_CHECK(!s.cookie.empty());
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Signed s = signIn();
  http::Request req;
  req.method = "POST";
  req.setTarget("/profile");
  req.headers.set("Content-Type", "application/json");
  req.headers.set("Cookie", s.cookie);
  req.body = std::string(fuzz::text(data, size));
  http::Response w;
  s.store->handleProfile(req, w);
  // Only acceptance or a bad request may come back; an answer of 401 would stop the run too.
  FUZZ_CHECK(w.status() == 200 || w.status() == 400);
  FUZZ_CHECK(base::parseFirst(w.body()).has_value());
  return 0;
}
