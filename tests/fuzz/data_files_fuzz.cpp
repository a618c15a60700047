// The loaders of the data files beside the rooms file, reading the input as the file:
// first byte 'a' the accounts file, 's' the sessions file (beside a valid accounts
// file), 'f' the friends file, anything else the ICE file, whose accepted form must be
// one sorted JSON object.
#include <memory>

#include "base/json.h"
#include "base/save.h"
#include "fuzz/fuzz.h"
#include "server/accounts/account_store.h"
#include "server/social/social_store.h"
#include "server/startup/startup.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const char kind = static_cast<char>(data[0]);
  std::string_view file = fuzz::text(data + 1, size - 1);
  const std::string& dir = fuzz::scratchFolder();
  const std::string accounts = dir + "/servidores.json.contas";
  const std::string sessions = accounts + ".sessoes";
  std::remove(accounts.c_str());
  std::remove(sessions.c_str());

  if (kind == 'a' || kind == 's') {
    if (kind == 'a') {
      fuzz::writeFile(accounts, file);
    } else {
      fuzz::writeFile(accounts,
                      R"({"ana@exemplo.com":{"ID":"0123456789abcdef0123456789abcdef","Email":"ana@exemplo.com",)"
                      R"("Password":"$2a$04$abcdefghijklmnopqrstuuGGbZ0H1RZk6yuKuN7fM.W0Yy4xN1mTq","Name":"Ana","Tag":"1234"}})");
      fuzz::writeFile(sessions, file);
    }
    std::shared_ptr<accounts::accountStore> store;
    accounts::storeOptions opt;
    opt.hashCost = 4;
    accounts::accountStore::loadAccounts(accounts, false, store, opt);
  } else if (kind == 'f') {
    const std::string friends = dir + "/servidores.json.amizades";
    fuzz::writeFile(friends, file);
    std::shared_ptr<social::socialStore> store;
    social::loadSocial(friends, store);
  } else {
    const std::string ice = dir + "/rtc.json";
    fuzz::writeFile(ice, file);
    std::string out;
    if (startup::iceConfig(ice, kind & 1, out).ok()) {
      std::optional<base::json::value> v = base::parseFirst(out);
      FUZZ_CHECK(v && v->is_object());
      FUZZ_CHECK(base::toSortedJSON(*v) == out);
    }
  }
  return 0;
}
