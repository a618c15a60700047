// Loading and saving of the accounts and sessions files, sessions, hashing limits
// and the locked look-ups other services use.
#include "server/accounts/account_store.h"

#include <boost/asio/ip/address.hpp>

#include "base/codec.h"
#include "base/json.h"
#include "base/json_writer.h"
#include "base/random.h"
#include "base/rfc3339.h"
#include "base/save.h"
#include "server/metrics/metrics.h"
#include "base/text.h"

namespace accounts {

namespace json = boost::json;

namespace {

// 720 hours are 30 days, the same span as the Max-Age that setCookie sends.
constexpr auto kSessionLife = std::chrono::hours(720);
constexpr auto kHashWindow = std::chrono::seconds(60);
// Both limits apply within one kHashWindow: ten attempts for one email, 120 for all emails
// together.
constexpr int kAttemptsPerEmail = 10;
constexpr int kAttemptsInAll = 120;

// The client an attempt is counted for: the peer's IPv4 address, or the /64 network of
// its IPv6 address (one host usually holds a whole /64). "" when the peer is unknown.
std::string clientKey(std::string_view remoteAddr) {
  std::string_view host = remoteAddr;
  if (!host.empty() && host.front() == '[') {
    // The closing bracket's position less one is the length between the brackets: in "[abc]:80" it
    // stands at 4, which leaves 3 characters. Without a closing bracket the rest of the text is
    // taken.
    host = host.substr(1, host.find(']') == std::string_view::npos ? std::string_view::npos : host.find(']') - 1);
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  boost::system::error_code ec;
  boost::asio::ip::address address = boost::asio::ip::make_address(std::string(host), ec);
  // Text that is not an IP address is still counted, under its own spelling.
  if (ec) return std::string(host);
  // An IPv4 peer seen through an IPv6 socket is turned back into IPv4, so it shares one count with
  // its plain form.
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    address = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
  if (address.is_v4()) return address.to_string();
  auto bytes = address.to_v6().to_bytes();
  // The first 8 of the 16 bytes are the /64 network, written as 16 hex digits.
  return "v6:" + base::hexEncode(std::string_view(reinterpret_cast<const char*>(bytes.data()), 8));
}

// The member names and their letter case are the file format and must match readAccount. The tag
// and the profile are written only when set.
json::object accountValue(const Account& a) {
  json::object o;
  o.reserve(6);
  o.emplace("ID", a.ID);
  o.emplace("Email", a.Email);
  o.emplace("Name", a.Name);
  if (!a.Tag.empty()) o.emplace("tag", a.Tag);
  o.emplace("passwordHash", base::bytesValue(a.Password));
  if (a.Settings) o.emplace("profile", profiles::accountProfileValue(*a.Settings));
  return o;
}

bool readAccount(const json::value& v, Account& a) {
  if (!v.is_object()) return false;
  base::ObjectReader r(v);
  r.get("ID", a.ID);
  r.get("Email", a.Email);
  r.get("Name", a.Name);
  r.get("tag", a.Tag);
  r.getBytes("passwordHash", a.Password);
  // A missing or null profile leaves Settings unset, but one that cannot be read makes the whole
  // account invalid.
  if (const json::value* p = r.find("profile"); p && !p->is_null()) {
    profiles::accountProfile profile;
    if (!profiles::readAccountProfile(*p, profile).ok()) return false;
    a.Settings = std::move(profile);
  }
  return r.ok();
}

json::value sessionValue(const accountSession& s) {
  json::object o;
  o.emplace("AccountID", s.AccountID);
  o.emplace("Expires", base::formatRFC3339(s.Expires));
  return o;
}

// The value of the first cookie named `name` in the Cookie headers, or nullopt.
std::optional<std::string> cookieValue(const http::Request& req, std::string_view name) {
  // Splits each header at semicolons, trims blanks and cuts each part at its first "=", so a value
  // may itself contain "=". One pair of surrounding double quotes is removed; a lone quote stays.
  for (const std::string& header : req.headers.values("Cookie")) {
    std::string_view rest = header;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view part = rest.substr(0, semi);
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
      while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
      size_t eq = part.find('=');
      if (eq == std::string_view::npos || part.substr(0, eq) != name) continue;
      std::string_view value = part.substr(eq + 1);
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
      return std::string(value);
    }
  }
  return std::nullopt;
}

}  // namespace

accountStore::accountStore(std::string path, bool secure, storeOptions options)
    : path_(std::move(path)),
      secure_(secure),
      clock_(options.clock ? options.clock : &base::systemClock()),
      hashCost_(options.hashCost) {}

base::Status accountStore::loadAccounts(const std::string& path, bool secure,
                                        std::shared_ptr<accountStore>& out,
                                        storeOptions options) {
  std::shared_ptr<accountStore> store(new accountStore(path, secure, options));
  // An empty path means a store that lives in memory only; the save functions then succeed without
  // writing.
  if (path.empty()) {
    out = std::move(store);
    return base::Status::OK();
  }
  std::string text;
  bool notFound = false;
  base::Status st = base::readFile(path, text, &notFound);
  // A missing file is not an error, since a new installation has none. The journal is replayed in
  // either case.
  if (!notFound) {
    if (!st.ok()) return st;
    const base::Status invalid = base::Status::Error("arquivo de contas inválido");
    std::optional<json::value> doc = base::parseWhole(text);
    if (!doc || !doc->is_object()) return invalid;
    for (const auto& entry : doc->as_object()) {
      if (entry.value().is_null()) continue;
      auto account = std::make_shared<Account>();
      if (!readAccount(entry.value(), *account)) return invalid;
      store->byEmail_[std::string(entry.key())] = account;
    }
  }
  // The journal holds changes made after the file was written, so it is applied on top of it. A
  // change without a value, or with null, deletes the key.
  st = store::replayJournal(path, [&](const store::entityChange& c) {
    if (!c.value || c.value->is_null()) {
      store->byEmail_.erase(c.key);
      return base::Status::OK();
    }
    auto account = std::make_shared<Account>();
    if (!readAccount(*c.value, *account)) return base::Status::Error("conta inválida");
    store->byEmail_[c.key] = account;
    return base::Status::OK();
  });
  if (!st.ok()) return st;
  // Built only after the replay, so accounts deleted or replaced by the journal leave no stale id.
  // loadSessions needs this map to recognise the owners of sessions.
  for (const auto& [email, account] : store->byEmail_) store->accountsByID_[account->ID] = account;

  st = store->loadSessions();
  if (!st.ok()) return st;
  store->loadPrivacy();
  out = std::move(store);
  return base::Status::OK();
}

base::Status accountStore::loadSessions() {
  const base::Status invalid = base::Status::Error("arquivo de sessões inválido");
  auto readSession = [](const json::value& v, accountSession& s) {
    if (!v.is_object()) return false;
    base::ObjectReader r(v);
    std::string expires;
    r.get("AccountID", s.AccountID);
    r.get("Expires", expires);
    if (!r.ok()) return false;
    if (!expires.empty()) {
      std::optional<base::TimePoint> t = base::parseRFC3339(expires);
      if (!t) return false;
      s.Expires = *t;
    }
    return true;
  };
  std::string text;
  bool notFound = false;
  const std::string file = path_ + ".sessoes";
  base::Status st = base::readFile(file, text, &notFound);
  // Collected apart from sessions_, so an invalid file or journal returns an error with nothing
  // half loaded.
  std::map<std::string, accountSession> loaded;
  if (!notFound) {
    if (!st.ok()) return st;
    std::optional<json::value> doc = base::parseWhole(text);
    if (!doc || !doc->is_object()) return invalid;
    for (const auto& entry : doc->as_object()) {
      const json::value& v = entry.value();
      if (v.is_null()) continue;
      accountSession s;
      if (!readSession(v, s)) return invalid;
      loaded[std::string(entry.key())] = std::move(s);
    }
  }
  st = store::replayJournal(file, [&](const store::entityChange& c) {
    if (!c.value || c.value->is_null()) {
      loaded.erase(c.key);
      return base::Status::OK();
    }
    accountSession s;
    if (!readSession(*c.value, s)) return base::Status::Error("sessão inválida");
    loaded[c.key] = std::move(s);
    return base::Status::OK();
  });
  if (!st.ok()) return st;
  const base::TimePoint now = clock_->now();
  for (auto& [digest, s] : loaded) {
    // A key must be the hex form of 32 bytes, that is 64 digits. Other keys, expired sessions and
    // sessions of unknown accounts are dropped silently and do not stop the start.
    std::optional<std::string> raw = base::hexDecode(digest);
    if (!raw || raw->size() != 32) continue;
    if (!(now < s.Expires)) continue;
    if (!accountsByID_.count(s.AccountID)) continue;
    sessions_[digest] = std::move(s);
  }
  return base::Status::OK();
}

// Rewrites the whole file from sessions_, so the caller must hold mu_. Used only while no journal
// is open.
base::Status accountStore::saveSessions() {
  if (path_.empty()) return base::Status::OK();
  json::value v = base::mapValue(sessions_, [](const accountSession& s) { return sessionValue(s); });
  return base::saveJSON(path_ + ".sessoes", v);
}

base::Status accountStore::openJournals(store::journaledFile::options options) {
  if (path_.empty() || accountsJournal_) return base::Status::OK();
  // The locks stay held from the copy of the maps to the installation of the journals, so no
  // commit can fall between the two and be lost. The privacy locks come after writeMu_ and mu_.
  std::lock_guard<std::mutex> w(writeMu_);
  std::lock_guard<std::mutex> l(mu_);
  store::journaledFile::Entities accounts, sessions;
  for (const auto& [email, a] : byEmail_) accounts.emplace(email, std::make_shared<std::string>(base::toJSON(accountValue(*a))));
  for (const auto& [digest, s] : sessions_) sessions.emplace(digest, std::make_shared<std::string>(base::toJSON(sessionValue(s))));
  auto a = std::make_unique<store::journaledFile>(path_, store::assembleObject, std::move(accounts), options);
  auto s = std::make_unique<store::journaledFile>(path_ + ".sessoes", store::assembleObject, std::move(sessions), options);
  std::unique_ptr<store::journaledFile> p;
  {
    std::lock_guard<std::mutex> pw(privacyWriteMu_);
    std::lock_guard<std::mutex> pl(privacyMu_);
    // Without readable privacy data `p` stays null and no journal is opened for it.
    if (privacyReadable_) p = privacy::requestsJournal(path_ + ".privacidade", privacy_, options);
  }
  // The members are set only after every journal has started. If one fails, all three stay unset
  // and commits go on rewriting whole files.
  base::Status st = a->start();
  if (st.ok()) st = s->start();
  if (st.ok() && p) st = p->start();
  if (!st.ok()) return st;
  accountsJournal_ = std::move(a);
  sessionsJournal_ = std::move(s);
  privacyJournal_ = std::move(p);
  return base::Status::OK();
}

base::Status accountStore::closeJournals() {
  // Waits for a commit in progress, since commits hold writeMu_ while they wait on the journal.
  std::lock_guard<std::mutex> w(writeMu_);
  base::Status a = accountsJournal_ ? accountsJournal_->close() : base::Status::OK();
  base::Status s = sessionsJournal_ ? sessionsJournal_->close() : base::Status::OK();
  std::lock_guard<std::mutex> pw(privacyWriteMu_);
  base::Status p = privacyJournal_ ? privacyJournal_->close() : base::Status::OK();
  // Each journal is closed even when an earlier one failed; the first error in the order accounts,
  // sessions, privacy is returned.
  return !a.ok() ? a : !s.ok() ? s : p;
}

// The caller holds writeMu_ and passes its lock on mu_, which is held again on return. Since mu_
// may be released on the way, anything read from the maps before the call is protected only
// against other holders of writeMu_.
base::Status accountStore::commitAccount(std::unique_lock<std::mutex>& l, std::shared_ptr<Account> next) {
  auto install = [&](std::shared_ptr<Account> a) {
    std::shared_ptr<Account> old;
    if (auto it = byEmail_.find(a->Email); it != byEmail_.end()) old = it->second;
    byEmail_[a->Email] = a;
    accountsByID_[a->ID] = a;
    return old;
  };
  if (!accountsJournal_) {
    // saveAccounts writes what the maps hold, so the account has to go in first. On failure the
    // previous one is put back, or a new one is removed from both maps.
    std::shared_ptr<Account> old = install(next);
    base::Status st = saveAccounts();
    if (!st.ok()) {
      if (old) {
        install(old);
      } else {
        byEmail_.erase(next->Email);
        accountsByID_.erase(next->ID);
      }
    }
    return st;
  }
  // Readers can go on while the journal writes. They see the old account until the new one is
  // durable, and a failed write leaves the maps untouched.
  l.unlock();
  auto ticket = accountsJournal_->put(next->Email, std::make_shared<std::string>(base::toJSON(accountValue(*next))));
  base::Status st = accountsJournal_->wait(ticket);
  l.lock();
  if (st.ok()) install(std::move(next));
  return st;
}

// Same contract as commitAccount: writeMu_ is held by the caller, and `l` comes back locked. A
// change without a session is a removal.
base::Status accountStore::commitSessions(std::unique_lock<std::mutex>& l, const sessionChanges& changes) {
  auto apply = [&](const std::pair<std::string, std::optional<accountSession>>& c) {
    if (c.second)
      sessions_[c.first] = *c.second;
    else
      sessions_.erase(c.first);
  };
  if (!sessionsJournal_) {
    // The file is saved as a whole, so here the changes succeed or are undone together.
    std::map<std::string, accountSession> before = sessions_;
    for (const auto& c : changes) apply(c);
    base::Status st = saveSessions();
    if (!st.ok()) sessions_ = std::move(before);
    return st;
  }
  l.unlock();
  std::vector<std::shared_ptr<store::journaledFile::ticket>> tickets;
  for (const auto& [digest, s] : changes) {
    std::shared_ptr<const std::string> value;
    // A removal is put as a null value, which the replay in loadSessions reads as a deletion.
    if (s) value = std::make_shared<std::string>(base::toJSON(sessionValue(*s)));
    tickets.push_back(sessionsJournal_->put(digest, std::move(value)));
  }
  base::Status result = base::Status::OK();
  // With a journal each change stands alone. If the first of two is durable and the second fails,
  // only the first reaches sessions_ and the second's error is returned, so memory agrees with
  // what was confirmed.
  std::vector<bool> durable;
  for (const auto& t : tickets) {
    base::Status st = sessionsJournal_->wait(t);
    durable.push_back(st.ok());
    if (!st.ok() && result.ok()) result = st;
  }
  l.lock();
  for (size_t i = 0; i < changes.size(); ++i)
    if (durable[i]) apply(changes[i]);
  return result;
}

base::Status accountStore::saveAccounts() {
  if (path_.empty()) return base::Status::OK();
  json::value v = base::mapValue(byEmail_, [](const std::shared_ptr<Account>& a) {
    return json::value(accountValue(*a));
  });
  return base::saveJSON(path_, v);
}

// Sessions are keyed by the digest of the cookie's token, not by the token. The result is empty
// without a cookie, for an unknown session and for an expired one, which is also dropped from
// memory. Takes mu_, so a caller must not hold it.
identity accountStore::identify(const http::Request& req) {
  std::optional<std::string> token = cookieValue(req, kSessionCookie);
  if (!token) return {};
  std::string digest = base::sessionDigest(*token);
  std::lock_guard<std::mutex> l(mu_);
  auto it = sessions_.find(digest);
  if (it == sessions_.end()) return {};
  if (clock_->now() <= it->second.Expires) return {it->second.AccountID, digest};
  sessions_.erase(it);
  return {};
}

base::Status accountStore::createSession(const std::string& accountID,
                                         const std::string& replacedDigest, std::string& token) {
  // The raw token goes only to the caller for the cookie; the store keeps its digest.
  std::string fresh = base::secret() + base::secret();
  std::string digest = base::sessionDigest(fresh);
  std::lock_guard<std::mutex> w(writeMu_);
  std::unique_lock<std::mutex> l(mu_);
  const base::TimePoint now = clock_->now();
  // Expired sessions leave with this change (they are never restored).
  sessionChanges changes;
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if (it->second.Expires <= now) {
      // Only a journal needs the removals listed. Without one, the save writes the whole map, from
      // which they are already gone.
      if (sessionsJournal_) changes.emplace_back(it->first, std::nullopt);
      it = sessions_.erase(it);
    } else {
      ++it;
    }
  }
  // Looked up after the sweep, so an expired session is not listed twice.
  if (!replacedDigest.empty() && sessions_.count(replacedDigest)) changes.emplace_back(replacedDigest, std::nullopt);
  changes.emplace_back(digest, accountSession{accountID, now + kSessionLife});
  base::Status st = commitSessions(l, changes);
  if (!st.ok()) return st;
  // Handed out only once the session is stored, so on failure `token` keeps its old value.
  token = std::move(fresh);
  return base::Status::OK();
}

base::Status accountStore::revokeSession(const std::string& digest) {
  std::lock_guard<std::mutex> w(writeMu_);
  std::unique_lock<std::mutex> l(mu_);
  // Nothing to revoke counts as success and writes nothing.
  if (digest.empty() || !sessions_.count(digest)) return base::Status::OK();
  return commitSessions(l, {{digest, std::nullopt}});
}

base::Status accountStore::revokeOtherSessions(const std::string& accountID,
                                               const std::string& keepDigest) {
  std::lock_guard<std::mutex> w(writeMu_);
  std::unique_lock<std::mutex> l(mu_);
  // Gathered first and committed afterwards, because commitSessions changes the map being walked.
  // An empty keepDigest removes every session of the account.
  sessionChanges removed;
  for (const auto& [digest, s] : sessions_)
    if (s.AccountID == accountID && digest != keepDigest) removed.emplace_back(digest, std::nullopt);
  if (removed.empty()) return base::Status::OK();
  return commitSessions(l, removed);
}

bool accountStore::allowHash(const std::string& email, std::string_view remoteAddr,
                             base::TimePoint* window) {
  const std::string client = clientKey(remoteAddr);
  std::lock_guard<std::mutex> l(mu_);
  const base::TimePoint now = clock_->now();
  // The window starts with the first attempt after the previous one ended, and all counts restart
  // together.
  if (now > baseLimit_.Until) {
    attempts_.clear();
    clientAttempts_.clear();
    baseLimit_.Count = 0;
    baseLimit_.Until = now + kHashWindow;
  }
  if (window) *window = baseLimit_.Until;
  // Checked before the email is looked up, so a refused client adds no entry to attempts_. An
  // unknown peer has no count of its own and falls under the other two limits.
  if (!client.empty()) {
    auto it = clientAttempts_.find(client);
    if (it != clientAttempts_.end() && it->second >= kAttemptsPerClient) {
      metrics::counters().hashRefusedLimit.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
  }
  loginWindow& mine = attempts_[email];
  // With a limit of ten per email, the tenth attempt finds a count of 9 and passes; the next finds
  // 10 and is refused. A refusal raises no count.
  if (baseLimit_.Count < kAttemptsInAll && mine.Count < kAttemptsPerEmail) {
    ++baseLimit_.Count;
    ++mine.Count;
    if (!client.empty()) ++clientAttempts_[client];
    return true;
  }
  // The look-up above created this entry. When the overall limit refuses a new email it is removed
  // again, so refused emails do not fill the map.
  if (mine.Count == 0) attempts_.erase(email);
  metrics::counters().hashRefusedLimit.fetch_add(1, std::memory_order_relaxed);
  return false;
}

void accountStore::refundHash(const std::string& email, std::string_view remoteAddr,
                              base::TimePoint window) {
  const std::string client = clientKey(remoteAddr);
  std::lock_guard<std::mutex> l(mu_);
  // If a new window has begun, the attempt is not part of its counts, and taking it off would
  // allow one too many.
  if (window != baseLimit_.Until || baseLimit_.Count == 0) return;
  --baseLimit_.Count;
  // Entries that reach zero are erased, which keeps the maps limited to emails and clients with
  // counted attempts.
  if (auto it = attempts_.find(email); it != attempts_.end() && --it->second.Count <= 0) attempts_.erase(it);
  if (auto it = clientAttempts_.find(client); it != clientAttempts_.end() && --it->second <= 0)
    clientAttempts_.erase(it);
}

bool accountStore::tryTakeHashSlot() {
  int free = hashSlots_.load();
  while (free > 0) {
    // A failed exchange loads the current count into `free`, so the loop tests fresh data each
    // time and the count never drops below zero.
    if (hashSlots_.compare_exchange_weak(free, free - 1)) return true;
  }
  metrics::counters().hashRefusedBusy.fetch_add(1, std::memory_order_relaxed);
  return false;
}

size_t accountStore::accountCount() const {
  std::lock_guard<std::mutex> l(mu_);
  return byEmail_.size();
}

void accountStore::giveHashSlot() { hashSlots_.fetch_add(1); }

// The caller must hold mu_, since this walks all accounts. Names are compared without regard to
// case, tags exactly. A malformed or empty tag finds nobody, so accounts without a tag never
// match.
std::shared_ptr<Account> accountStore::friendAccount(std::string_view name,
                                                     std::string_view tag) const {
  if (tag.size() != 4) return nullptr;
  for (char c : tag)
    if (c < '0' || c > '9') return nullptr;
  for (const auto& [id, account] : accountsByID_) {
    if (account->Tag == tag && base::equalFold(account->Name, name)) return account;
  }
  return nullptr;
}

// Returns the shared account itself, not a copy; the caller must hold mu_.
std::shared_ptr<Account> accountStore::accountLocked(const std::string& id) const {
  auto it = accountsByID_.find(id);
  return it == accountsByID_.end() ? nullptr : it->second;
}

std::string accountStore::avatarLocked(const std::string& id) const {
  auto it = accountsByID_.find(id);
  if (it == accountsByID_.end() || !it->second->Settings ||
      it->second->Settings->Artwork.Icon.empty())
    return "";
  return profiles::profileArtURL(id, it->second->Settings->Version, "icon");
}

void accountStore::addAvatarLocked(const std::string& id,
                                   std::map<std::string, std::string>& out) const {
  auto it = accountsByID_.find(id);
  if (it == accountsByID_.end()) return;
  const Account& a = *it->second;
  if (!a.Settings || a.Settings->Artwork.Icon.empty()) return;
  // The hint makes the insertion cheap when ids arrive in ascending order; in another order the
  // result is the same. An id already present keeps its entry.
  out.emplace_hint(out.end(), id, profiles::profileArtURL(id, a.Settings->Version, "icon"));
}

// Returns a copy, so the caller can read it after the lock is gone.
std::optional<Account> accountStore::account(const std::string& id) const {
  std::lock_guard<std::mutex> l(mu_);
  std::shared_ptr<Account> a = accountLocked(id);
  if (!a) return std::nullopt;
  return *a;
}

bool accountStore::socialContact(const std::string& accountID, contactCard& out) const {
  std::lock_guard<std::mutex> l(mu_);
  // Filled in before the look-up, so even when false is returned the card carries the id, with an
  // empty name and avatar.
  out = contactCard{accountID, "", ""};
  std::shared_ptr<Account> a = accountLocked(accountID);
  if (!a) return false;
  // Once an account has a profile, the profile's name takes the place of the one given at
  // registration.
  out.Name = a->Settings ? a->Settings->profile.Name : a->Name;
  out.Avatar = avatarLocked(accountID);
  return true;
}

}  // namespace accounts
