#pragma once
// The account store: registered accounts, login sessions and the limits on
// password hashing, persisted in the accounts file and its sessions file.
//
// Lock order: a caller that needs both the rooms service's lock and this store's
// lock takes the rooms service's lock first. identify() takes this store's lock on
// its own and runs before the rooms service's lock.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>

#include "base/clock.h"
#include "base/status.h"
#include "server/http/request.h"
#include "server/http/response.h"
#include "server/privacy/privacy.h"
#include "server/profiles/profile.h"
#include "server/store/journal.h"

namespace accounts {

// One registered person. JSON keys: "ID", "Email", "Name", "tag" (left out when
// empty), "passwordHash" (Base64 of the hash text), "profile" (left out when absent).
struct Account {
  std::string ID;        // 32 lower-case hex characters; never changes
  std::string Email;     // normalised: trimmed, lower case, <= 254 bytes
  std::string Name;      // 1..32 characters, no "#"
  std::string Tag;       // four ASCII digits, or "" for an account stored without one
  std::string Password;  // bcrypt hash text (60 bytes)
  std::optional<profiles::accountProfile> Settings;  // absent until the first profile save
};

// JSON keys "AccountID" and "Expires".
struct accountSession {
  std::string AccountID;
  base::TimePoint Expires;
};

struct loginWindow {
  int Count = 0;
  base::TimePoint Until;
};

// The caller of a request as identify() finds it; both empty when not signed in.
struct identity {
  std::string accountID;
  std::string digest;
};

// What the friends list shows of one account.
struct contactCard {
  std::string ID;
  std::string Name;    // profile name when the account has a profile, else the account name
  std::string Avatar;  // icon URL, or "" without an icon
};

// Test and tuning knobs; production uses the defaults.
struct storeOptions {
  const base::Clock* clock = &base::systemClock();  // must outlive the store
  int hashCost = 12;                                  // bcrypt cost of new hashes
};

inline constexpr std::string_view kSessionCookie = "tarvelo_session";
inline constexpr int kHashSlots = 4;
// The largest bodies the handlers read: /account, and POST /profile (its pictures inline).
inline constexpr size_t kAccountBodyCap = 4096;
inline constexpr size_t kProfileBodyCap = 65536;
// Hashing attempts one client (an IPv4 address, or an IPv6 /64) may use of a window's
// 120, so that a single client cannot lock everybody out.
inline constexpr int kAttemptsPerClient = 30;

class accountStore {
 public:
  // Loads the accounts file at `path` (and path + ".sessoes"). An empty path gives a
  // store that lives in memory only. `secure` sets the Secure cookie attribute.
  static base::Status loadAccounts(const std::string& path, bool secure,
                                   std::shared_ptr<accountStore>& out,
                                   storeOptions options = {});

  accountStore(const accountStore&) = delete;
  accountStore& operator=(const accountStore&) = delete;

  // ---- HTTP handlers ----
  void handle(const http::Request& req, http::Response& w);           // /account
  void handleProfile(const http::Request& req, http::Response& w);    // GET, POST /profile
  void privacyExport(const http::Request& req, http::Response& w);    // GET /privacy/profile
  void privacyRequests(const http::Request& req, http::Response& w);  // GET, POST /privacy/requests

  // ---- Sessions ----
  // The account ID and session digest of the request's session cookie; both empty
  // without a valid session. Does not check that the account still exists.
  identity identify(const http::Request& req);
  // A new session for `accountID`, replacing the session under `replacedDigest`.
  base::Status createSession(const std::string& accountID, const std::string& replacedDigest,
                             std::string& token);
  base::Status revokeSession(const std::string& digest);
  base::Status revokeOtherSessions(const std::string& accountID, const std::string& keepDigest);

  // ---- Password work ----
  // True when one more hashing attempt for this normalised e-mail, from the peer at
  // `remoteAddr` ("ip:port"; "" when unknown, as behind the stdio front), may run now;
  // the attempt is counted. `window` receives the end of the window it counts in.
  bool allowHash(const std::string& email, std::string_view remoteAddr = {},
                 base::TimePoint* window = nullptr);
  // Takes back an attempt that allowHash counted in `window` but that never hashed
  // (refused before hashing, or no slot free). Nothing when that window has ended.
  void refundHash(const std::string& email, std::string_view remoteAddr, base::TimePoint window);
  // Takes one of the hashing slots without waiting; false when all are busy.
  bool tryTakeHashSlot();
  void giveHashSlot();
  int hashSlotsInUse() const { return kHashSlots - hashSlots_.load(std::memory_order_relaxed); }
  // How many accounts there are. Takes the store's lock.
  size_t accountCount() const;

  // ---- Locked access for other services ----
  // Takes the store's lock. Use it around the *Locked calls below.
  std::unique_lock<std::mutex> lock() const { return std::unique_lock<std::mutex>(mu_); }
  // The account with this name (under Unicode case folding) and tag, or null. Caller holds lock().
  std::shared_ptr<Account> friendAccount(std::string_view name, std::string_view tag) const;
  // The account with this ID, or null. Caller holds lock().
  std::shared_ptr<Account> accountLocked(const std::string& id) const;
  // Icon URL of the account, or "" without one. Caller holds lock().
  std::string avatarLocked(const std::string& id) const;

  // ---- Self-locking reads (they take the store's lock; callers may hold the rooms lock) ----
  // Account ID -> icon URL for the accounts of `users` (any map keyed by account ID)
  // that have an icon.
  template <typename Users>
  std::map<std::string, std::string> memberAvatars(const Users& users) const {
    std::map<std::string, std::string> out;
    std::lock_guard<std::mutex> l(mu_);
    for (const auto& entry : users) addAvatarLocked(entry.first, out);
    return out;
  }
  // The answer of GET /profile/{id}?room= once the room check passed: the target's
  // public view without "adult" and "version", or {"name": nameInRoom} when the
  // target has no account or no profile.
  boost::json::object memberProfile(const std::string& targetID,
                                    const std::string& nameInRoom) const;
  // The contact card of an account; false when the account does not exist.
  bool socialContact(const std::string& accountID, contactCard& out) const;
  // A copy of the account, or nullopt.
  std::optional<Account> account(const std::string& id) const;
  // Serves a profile picture after the visibility check: identify again (404 when not
  // signed in), then the icon or cover of `id` when `version` is its current Version.
  void profileArtwork(const http::Request& req, http::Response& w, const std::string& id,
                      const std::string& version, const std::string& kind);

  // Journals the accounts and sessions files (start-up, after loading): each change becomes
  // one record, folded into the file in the background.
  base::Status openJournals(store::journaledFile::options options = {});
  // Clean stop: folds both journals into their files and removes them.
  base::Status closeJournals();
  store::journaledFile* accountsJournal() const { return accountsJournal_.get(); }
  store::journaledFile* sessionsJournal() const { return sessionsJournal_.get(); }
  store::journaledFile* privacyJournal() const { return privacyJournal_.get(); }

  bool secure() const { return secure_; }
  const std::string& path() const { return path_; }
  const base::Clock& clock() const { return *clock_; }

 private:
  accountStore(std::string path, bool secure, storeOptions options);

  base::Status loadSessions();
  // Reads the privacy requests file with its journal; when it cannot be read the desk answers
  // 503 and nothing is written to it.
  void loadPrivacy();
  base::Status saveSessions();  // caller holds mu_
  base::Status saveAccounts();  // caller holds mu_
  // Puts `next` in place of the account with its e-mail once the change is durable (the
  // accounts file written whole, or its record made durable with `l` released meanwhile, so
  // readers keep seeing the old account until then). Caller holds writeMu_ and `l` on mu_.
  base::Status commitAccount(std::unique_lock<std::mutex>& l, std::shared_ptr<Account> next);
  // The same for sessions: digest -> new session, or nullopt for a removal. On a failure
  // only the changes whose records were made durable are applied.
  using sessionChanges = std::vector<std::pair<std::string, std::optional<accountSession>>>;
  base::Status commitSessions(std::unique_lock<std::mutex>& l, const sessionChanges& changes);
  void addAvatarLocked(const std::string& id, std::map<std::string, std::string>& out) const;
  boost::json::object accountObject(const Account& a) const;

  // /account actions
  void actionMe(const http::Request& req, http::Response& w);
  void actionSetTag(const http::Request& req, http::Response& w, const std::string& tag);
  void actionLogoutOthers(const http::Request& req, http::Response& w);
  void actionLogout(const http::Request& req, http::Response& w);
  void actionSignIn(const http::Request& req, http::Response& w, bool registering,
                    const std::string& email, const std::string& password,
                    const std::string& name, const std::string& tag);
  void setCookie(http::Response& w, const std::string& token, bool clear) const;

  // Serialises changes of accounts and sessions (taken before mu_): a change is checked
  // against everything durable and made durable before the next one is checked.
  std::mutex writeMu_;
  std::unique_ptr<store::journaledFile> accountsJournal_, sessionsJournal_;
  mutable std::mutex mu_;  // guards everything below but the constants
  std::atomic<int> hashSlots_{kHashSlots};  // free bcrypt slots
  std::map<std::string, std::shared_ptr<Account>> byEmail_;       // normalised e-mail -> account
  std::map<std::string, std::shared_ptr<Account>> accountsByID_;  // same accounts by ID
  std::map<std::string, accountSession> sessions_;                // digest -> session

  // The privacy requests file (privacy.cpp), in its own locks: a new request is checked and
  // made durable under privacyWriteMu_ (taken before privacyMu_), and joins the list, which
  // readers take privacyMu_ for, only once durable.
  std::mutex privacyWriteMu_;
  mutable std::mutex privacyMu_;
  std::vector<privacy::privacyRequest> privacy_;  // oldest first
  bool privacyReadable_ = true;
  std::unique_ptr<store::journaledFile> privacyJournal_;
  std::map<std::string, loginWindow> attempts_;                   // e-mail -> attempts in window
  std::map<std::string, int> clientAttempts_;                     // client -> attempts in window
  loginWindow baseLimit_;                                         // store-wide attempts
  const std::string path_;      // accounts file; "" keeps everything in memory
  const bool secure_;           // Secure attribute of the session cookie
  const base::Clock* clock_;    // time source
  const int hashCost_;          // bcrypt cost of new hashes
};

}  // namespace accounts
