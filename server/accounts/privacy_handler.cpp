// The privacy desk's handlers that read accounts (GET /privacy/export, GET and POST
// /privacy/requests): operations of the account store under its lock.
#include <boost/json/array.hpp>

#include "base/json.h"
#include "base/random.h"
#include "base/text.h"
#include "server/accounts/account_store.h"
#include "server/privacy/privacy.h"

namespace accounts {

namespace json = boost::json;
using privacy::privacyRequest;

// Builds the download from the caller's own account while mu_ is held, then writes it after the
// lock is gone. An account that never saved a profile gets an empty "perfil" object.
void accountStore::privacyExport(const http::Request& req, http::Response& w) {
  http::jsonHeaders(w);
  // identify() takes mu_ itself and the mutex is not recursive, so it has to run before the lock
  // below.
  identity who = identify(req);
  json::object out;
  {
    std::lock_guard<std::mutex> l(mu_);
    std::shared_ptr<Account> a = accountLocked(who.accountID);
    // A session can name an account that no longer exists, so the lookup decides here, not the
    // session alone.
    if (!a) return http::jsonFail(w, 401, "Entre na sua conta.");
    json::object profile;
    if (a->Settings) {
      profile = a->Settings->publicView(a->ID);
      profile.stable_erase("version");
    }
    out.emplace("email", a->Email);
    out.emplace("exportadoEm", privacy::formatUTC(clock_->now()));
    out.emplace("nome", a->Name);
    out.emplace("perfil", std::move(profile));
    out.emplace("tag", a->Tag);
  }
  // Set only once the account is found, so that a 401 is not offered as a file.
  w.headers().set("Content-Disposition", "attachment; filename=\"tarvelo-meu-perfil.json\"");
  privacy::answer(w, 200, out);
}

void accountStore::loadPrivacy() {
  if (path_.empty()) return;
  // Without a path the flag keeps its initial true, but privacyRequests refuses such a store
  // before looking at it.
  privacyReadable_ = privacy::loadRequests(path_ + ".privacidade", privacy_).ok();
}

void accountStore::privacyRequests(const http::Request& req, http::Response& w) {
  http::jsonHeaders(w);
  identity who = identify(req);
  if (who.accountID.empty()) return http::jsonFail(w, 401, "Entre na sua conta.");
  if (path_.empty())
    return http::jsonFail(w, 503, "Solicitações precisam de um servidor com armazenamento.");
  constexpr char kUnreadable[] = "Não foi possível acessar as solicitações.";

  // Any method other than POST gets the caller's own requests, oldest first.
  if (req.method != "POST") {
    std::lock_guard<std::mutex> l(privacyMu_);
    if (!privacyReadable_) return http::jsonFail(w, 503, kUnreadable);
    json::array mine;
    for (const privacyRequest& r : privacy_)
      if (r.Account == who.accountID) mine.emplace_back(privacy::requestValue(r, false));
    return privacy::answer(w, 200, mine);
  }

  // Checked against the durable requests and made durable before the next one is checked.
  std::lock_guard<std::mutex> writing(privacyWriteMu_);
  std::vector<privacyRequest> list;
  {
    std::lock_guard<std::mutex> l(privacyMu_);
    if (!privacyReadable_) return http::jsonFail(w, 503, kUnreadable);
    // The copy is needed only without a journal, when the whole file is rewritten. It stays equal
    // to privacy_ until the end because privacyWriteMu_ keeps other additions out.
    if (!privacyJournal_) list = privacy_;
  }
  std::string kind, details;
  bool decoded = false;
  if (std::optional<json::value> body = base::parseFirst(req.body, privacy::kBodyCap)) {
    base::ObjectReader r(*body);
    r.get("kind", kind);
    r.get("details", details);
    decoded = r.ok();
  }
  if (!decoded || !privacy::validKind(kind))
    return http::jsonFail(w, 400, "Escolha um tipo de solicitação válido.");

  const base::TimePoint now = clock_->now();
  size_t count;
  {
    std::lock_guard<std::mutex> l(privacyMu_);
    // Searches from the newest back. A request of the same kind by the same account inside the
    // window is answered again with 200 instead of being stored twice, so a repeated submit is
    // harmless.
    for (auto it = privacy_.rbegin(); it != privacy_.rend(); ++it) {
      if (it->Account == who.accountID && it->Kind == kind && now - it->Created < privacy::kRepeatWindow)
        return privacy::answer(w, 200, privacy::requestValue(*it, false));
    }
    // The count is the index the new request will take and becomes its journal key: with three
    // requests stored, the fourth is put under requestKey(3). It stays right after the unlock only
    // because privacyWriteMu_ is still held.
    count = privacy_.size();
  }
  privacyRequest fresh{base::secret(), who.accountID, kind, base::trimCut(details, 500), now};
  base::Status saved;
  if (privacyJournal_) {
    auto ticket = privacyJournal_->put(privacy::requestKey(count),
                                       std::make_shared<std::string>(base::toJSON(privacy::requestValue(fresh, true))));
    // Blocks until the record is durable. privacyMu_ is free meanwhile, so listing requests does
    // not wait for the disk.
    saved = privacyJournal_->wait(ticket);
  } else {
    list.push_back(fresh);
    saved = base::saveJSON(path_ + ".privacidade", privacy::requestsValue(list));
  }
  // On failure privacy_ is left as it was, so the list does not show a request that was reported
  // as not registered.
  if (!saved.ok()) return http::jsonFail(w, 503, "Não foi possível registrar a solicitação.");
  {
    std::lock_guard<std::mutex> l(privacyMu_);
    privacy_.push_back(fresh);
  }
  privacy::answer(w, 201, privacy::requestValue(fresh, false));
}

}  // namespace accounts
