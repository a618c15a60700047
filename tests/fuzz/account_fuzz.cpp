// POST /account as the route runs it, on an in-memory store whose hashing slots are all
// taken (so no input costs a bcrypt run): decoding, the e-mail check and every refusal.
// Nothing answers with a session or a server error.
#include <memory>

#include "base/json.h"
#include "fuzz/fuzz.h"
#include "server/accounts/account_store.h"
#include "server/http/request.h"
#include "server/http/response.h"

namespace {

std::shared_ptr<accounts::accountStore> makeStore() {
  std::shared_ptr<accounts::accountStore> s;
  accounts::storeOptions opt;
  opt.hashCost = 4;
  FUZZ_CHECK(accounts::accountStore::loadAccounts("", false, s, opt).ok());
  while (s->tryTakeHashSlot()) {
  }
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::shared_ptr<accounts::accountStore> store = makeStore();
  http::Request req;
  req.method = "POST";
  req.setTarget("/account");
  req.headers.set("Content-Type", "application/json");
  req.body = std::string(fuzz::text(data, size));
  http::Response w;
  store->handle(req, w);
  // No input signs anyone in ("me" without a session answers {}); the only cookie sent is
  // logout's, which clears it.
  FUZZ_CHECK(w.status() != 500);
  if (w.sentHeaders().has("Set-Cookie"))
    FUZZ_CHECK(w.sentHeaders().get("Set-Cookie").rfind("tarvelo_session=; Path=/; Max-Age=0;", 0) == 0);
  FUZZ_CHECK(w.status() != 200 || w.body() == "{}\n");
  return 0;
}
