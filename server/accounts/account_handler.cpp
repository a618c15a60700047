// The /account endpoint: register, login, me, setTag, logout, logoutOthers.
#include <boost/json/object.hpp>

#include "base/json.h"
#include "base/random.h"
#include "base/text.h"
#include "server/accounts/account_store.h"
#include "server/accounts/address.h"
#include "server/accounts/password.h"

namespace accounts {

namespace json = boost::json;

namespace {

constexpr size_t kMaxEmailBytes = 254;
// bcrypt takes in at most 72 bytes of a password, so a longer one is refused instead of being cut.
// The limit is in bytes, while the minimum length at registration is in characters.
constexpr size_t kMaxPasswordBytes = 72;

const char* const kSignIn = "Entre na sua conta.";
const char* const kBadTag = "Escolha uma tag de quatro dígitos.";
const char* const kTagTaken = "Esse nome e tag já estão em uso.";
const char* const kEmailTaken = "Esse e-mail já tem conta. Use Entrar.";

// The tag stays text because leading zeros count: "0042" is valid, "42" is not.
bool validTag(std::string_view tag) {
  if (tag.size() != 4) return false;
  for (char c : tag)
    if (c < '0' || c > '9') return false;
  return true;
}

void answer(http::Response& w, const json::value& v) {
  w.writeHeader(200);
  w.write(base::toJSON(v) + "\n");
}

// Holds one hashing slot for the rest of the request.
class hashSlot {
 public:
  // The slot is taken without waiting. held_ remembers the outcome, so the destructor gives back
  // only a slot that was really taken and the count of free slots cannot grow.
  explicit hashSlot(accountStore& s) : store_(s), held_(s.tryTakeHashSlot()) {}
  ~hashSlot() {
    if (held_) store_.giveHashSlot();
  }
  hashSlot(const hashSlot&) = delete;
  hashSlot& operator=(const hashSlot&) = delete;
  bool held() const { return held_; }

 private:
  accountStore& store_;
  bool held_;
};

// One counted hashing attempt; given back unless it reached the hashing, so requests
// refused before any bcrypt work (no slot free, a registration check) cost no attempt.
class hashAttempt {
 public:
  // Keeps a reference to the email and a view of the client, so both must outlive this object.
  // `window` tells refundHash which counting window the attempt belongs to.
  hashAttempt(accountStore& s, const std::string& email, std::string_view client, base::TimePoint window)
      : store_(s), email_(email), client_(client), window_(window) {}
  ~hashAttempt() {
    if (!hashed_) store_.refundHash(email_, client_, window_);
  }
  hashAttempt(const hashAttempt&) = delete;
  hashAttempt& operator=(const hashAttempt&) = delete;
  void hashing() { hashed_ = true; }

 private:
  accountStore& store_;
  const std::string& email_;
  std::string_view client_;
  base::TimePoint window_;
  bool hashed_ = false;
};

}  // namespace

// What the client sees of an account; the email, the password hash and the profile stay out of it.
json::object accountStore::accountObject(const Account& a) const {
  json::object o;
  o.reserve(3);
  o.emplace("id", a.ID);
  o.emplace("name", a.Name);
  o.emplace("tag", a.Tag);
  return o;
}

// Max-Age is 2592000 seconds, which is 30 days or the 720 hours of kSessionLife; change both
// together. Clearing sends Max-Age=0, which makes the browser drop the cookie.
void accountStore::setCookie(http::Response& w, const std::string& token, bool clear) const {
  std::string c(kSessionCookie);
  c += "=";
  c += token;
  c += "; Path=/; Max-Age=";
  c += clear ? "0" : "2592000";
  c += "; HttpOnly";
  if (secure_) c += "; Secure";
  c += "; SameSite=Lax";
  w.headers().add("Set-Cookie", c);
}

void accountStore::handle(const http::Request& req, http::Response& w) {
  http::jsonHeaders(w);
  // The content type is compared whole, so a value with a charset parameter is refused too.
  if (req.method != "POST" || req.header("Content-Type") != "application/json") {
    http::jsonFail(w, 405, "Use POST com JSON.");
    return;
  }
  std::optional<json::value> body = base::parseFirst(req.body, kAccountBodyCap);
  std::string action, email, password, name, tag;
  bool decoded = body.has_value();
  if (decoded) {
    base::ObjectReader r(*body);
    r.get("action", action);
    r.get("email", email);
    r.get("password", password);
    r.get("name", name);
    r.get("tag", tag);
    decoded = r.ok();
  }
  if (!decoded) {
    http::jsonFail(w, 400, "Dados inválidos.");
    return;
  }
  if (action == "me") return actionMe(req, w);
  if (action == "setTag") return actionSetTag(req, w, tag);
  if (action == "logoutOthers") return actionLogoutOthers(req, w);
  if (action == "logout") return actionLogout(req, w);
  if (action == "register" || action == "login")
    return actionSignIn(req, w, action == "register", email, password, name, tag);
  http::jsonFail(w, 400, "Ação desconhecida.");
}

// A caller whose session leads to no account gets an empty object with status 200, not an error.
void accountStore::actionMe(const http::Request& req, http::Response& w) {
  identity who = identify(req);
  json::object out;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (std::shared_ptr<Account> a = accountLocked(who.accountID)) out = accountObject(*a);
  }
  answer(w, out);
}

void accountStore::actionSetTag(const http::Request& req, http::Response& w,
                                const std::string& tag) {
  // identify locks mu_ itself, so it has to run before the locks below. writeMu_ is taken before
  // mu_, the order used wherever both are held.
  identity who = identify(req);
  std::lock_guard<std::mutex> wl(writeMu_);
  std::unique_lock<std::mutex> l(mu_);
  std::shared_ptr<Account> a = accountLocked(who.accountID);
  if (!a) return http::jsonFail(w, 401, kSignIn);
  if (!validTag(tag)) return http::jsonFail(w, 400, kBadTag);
  std::shared_ptr<Account> holder = friendAccount(a->Name, tag);
  // Choosing one's own current tag again is allowed, since the holder is then the same account.
  if (holder && holder != a) return http::jsonFail(w, 409, kTagTaken);
  // The change is made on a copy: if the commit fails, the account in the maps still has its old
  // tag. writeMu_ stays held while commitAccount lets go of mu_, so no other writer can take the
  // same name and tag in between.
  auto next = std::make_shared<Account>(*a);
  next->Tag = tag;
  if (!commitAccount(l, next).ok()) return http::jsonFail(w, 500, "Não foi possível salvar a tag.");
  answer(w, accountObject(*next));
}

void accountStore::actionLogoutOthers(const http::Request& req, http::Response& w) {
  identity who = identify(req);
  if (who.accountID.empty()) return http::jsonFail(w, 401, kSignIn);
  if (!revokeOtherSessions(who.accountID, who.digest).ok())
    return http::jsonFail(w, 500, "Não foi possível encerrar as outras sessões.");
  answer(w, json::object());
}

void accountStore::actionLogout(const http::Request& req, http::Response& w) {
  identity who = identify(req);
  // An unknown or missing session counts as success, so logging out twice still clears the cookie.
  // When the removal cannot be saved the cookie is kept, and the user can try again.
  if (!revokeSession(who.digest).ok())
    return http::jsonFail(w, 500, "Não foi possível encerrar sua sessão. Tente novamente.");
  setCookie(w, "", true);
  answer(w, json::object());
}

void accountStore::actionSignIn(const http::Request& req, http::Response& w, bool registering,
                                const std::string& rawEmail, const std::string& password,
                                const std::string& rawName, const std::string& tag) {
  // Accounts are keyed by this trimmed, lower-case form, so it must be used for every look-up and
  // for the attempt counts.
  const std::string email = base::toLower(base::trimSpace(rawEmail));
  if (email.size() > kMaxEmailBytes || !isBareAddress(email) || password.empty() ||
      password.size() > kMaxPasswordBytes)
    return http::jsonFail(w, 400, "Informe um e-mail válido e uma senha de até 72 bytes.");
  base::TimePoint window;
  if (!allowHash(email, req.remoteAddr, &window))
    return http::jsonFail(w, 429, "Muitas tentativas. Tente novamente em um minuto.");
  // Declared after `email`, which it refers to, and before `slot`. Every return from here on gives
  // back the slot first and then, unless hashing() was called, the attempt.
  hashAttempt attempt(*this, email, req.remoteAddr, window);
  hashSlot slot(*this);
  if (!slot.held())
    return http::jsonFail(w, 429, "Muitas tentativas. Tente novamente em instantes.");

  // Copied under the lock so that the slow password hashing below runs without holding mu_.
  std::string foundID, foundHash;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (auto it = byEmail_.find(email); it != byEmail_.end()) {
      foundID = it->second->ID;
      foundHash = it->second->Password;
    }
  }

  std::string accountID;
  if (registering) {
    std::string name = base::trimCut(rawName, 32);
    if (name.empty() || name.find('#') != std::string::npos || base::runeCount(password) < 10)
      return http::jsonFail(w, 400, "Use um nome sem # e uma senha de pelo menos 10 caracteres.");
    if (!validTag(tag)) return http::jsonFail(w, 400, kBadTag);
    // An early answer that saves the hashing. It is not final, because mu_ is free until the
    // account is committed.
    if (!foundID.empty()) return http::jsonFail(w, 409, kEmailTaken);
    auto account = std::make_shared<Account>();
    // Marked before the work begins, so the attempt counts even when hashing fails.
    attempt.hashing();
    if (!hashPassword(password, hashCost_, account->Password).ok())
      return http::jsonFail(w, 500, "Não foi possível criar a conta.");
    account->ID = base::secret();
    account->Email = email;
    account->Name = name;
    account->Tag = tag;

    std::lock_guard<std::mutex> wl(writeMu_);
    std::unique_lock<std::mutex> l(mu_);
    // Another request may have registered the email while this one was hashing. Both checks and
    // the commit run under writeMu_, so two registrations cannot both pass.
    if (byEmail_.count(email)) return http::jsonFail(w, 409, kEmailTaken);
    if (friendAccount(name, tag)) return http::jsonFail(w, 409, kTagTaken);
    if (!commitAccount(l, account).ok()) return http::jsonFail(w, 500, "Não foi possível salvar a conta.");
    accountID = account->ID;
  } else {
    attempt.hashing();
    // An unknown email is checked against a fixed hash, so it goes through the same steps and gets
    // the same answer as a wrong password. foundID is tested as well, so a match with that hash
    // cannot sign anyone in.
    bool match = checkPassword(password, foundID.empty() ? kUnknownAccountHash : foundHash);
    if (foundID.empty() || !match) return http::jsonFail(w, 401, "E-mail ou senha incorretos.");
    accountID = foundID;
  }

  // The locks of the registering branch ended with its block, so identify and createSession can
  // take them again. The session the browser came with is replaced by the new one.
  identity current = identify(req);
  std::string token;
  if (!createSession(accountID, current.digest, token).ok())
    return http::jsonFail(w, 500, "Não foi possível manter sua sessão. Tente novamente.");
  setCookie(w, token, false);
  json::object out;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (std::shared_ptr<Account> a = accountLocked(accountID)) out = accountObject(*a);
  }
  answer(w, out);
}

}  // namespace accounts
