#pragma once
// Friendships with their direct messages (persisted in the friends file), the live
// direct calls and the friend-request counters (memory only). The rooms service's lock
// guards it (guardWith).
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "base/clock.h"
#include "base/mutex.h"
#include "base/status.h"
#include "server/store/journal.h"

namespace social {

inline constexpr size_t kMaxMessages = 250;

struct directMessage {
  std::string ID;    // from secret()
  std::string From;  // sender's account ID
  std::string Text;  // 1 to 2000 characters
  int64_t Time = 0;  // Unix milliseconds
};

struct friendship {
  std::string From;  // who sent the request
  std::string To;    // who received it
  bool Accepted = false;
  std::vector<directMessage> Messages;  // oldest first, at most 250; written as null when empty
};

struct directCall {
  std::string ID;  // from secret() when the call starts
  std::string From;  // caller
  std::string To;    // callee
  bool Accepted = false;
  base::TimePoint Started{};
  base::TimePoint CallerSeen{};
  base::TimePoint PeerSeen{};  // zero until answered
};

// Two account IDs in ascending byte order joined by ":".
std::string pairKey(std::string_view a, std::string_view b);

class socialStore {
 public:
  // The lock that guards the maps: the store's own until guardWith hands it another one
  // (the rooms service's, before serving).
  base::Mutex& guard() const RETURN_CAPABILITY(*guard_) { return *guard_; }
  void guardWith(base::Mutex& mu) { guard_ = &mu; }
  // For a caller holding `mu`: tells the analysis that the store's guard is held, which is
  // true when `mu` is the lock given to guardWith (checked; aborts otherwise).
  void assertGuardedBy(const base::Mutex& mu) const REQUIRES(mu) ASSERT_CAPABILITY(*guard_);

  std::string path;  // friends file; empty: nothing read or written
  // account ID -> requests in the current window
  std::map<std::string, int> requestLimits GUARDED_BY(*guard_);
  base::TimePoint requestWindow GUARDED_BY(*guard_){};  // start of the current request window
  // pair key -> pending request or friendship
  std::map<std::string, friendship> friends GUARDED_BY(*guard_);
  std::map<std::string, directCall> calls GUARDED_BY(*guard_);  // pair key -> live direct call

  // Stores `f` under `key` (deletes the record when f.From is empty) once it is durable.
  // With the journal open, the pair's record is queued and the guarding lock released while
  // it is flushed; readers keep the old record until then and a failure changes nothing.
  // Without it the whole friends file is written and the previous record put back on failure.
  // Caller has waited for the pair (awaitPair).
  base::Status save(const std::string& key, const friendship& f) REQUIRES(*guard_);
  // Waits, releasing the guard, while a change of the pair is being made durable.
  void awaitPair(const std::string& key) REQUIRES(*guard_);

  // Journals the friends file (start-up, after loading, before serving): each change of a
  // pair becomes one record of path + ".diario".
  base::Status openJournal(store::journaledFile::options options = {}) EXCLUDES(*guard_);
  // Clean stop: folds the journal into the file and removes it.
  base::Status closeJournal();
  store::journaledFile* journal() const { return journal_.get(); }

  // Removes calls whose caller or callee has been silent, or which rang, for 30 s.
  void expireCalls(base::TimePoint now) REQUIRES(*guard_);

 private:
  std::unique_ptr<store::journaledFile> journal_;
  mutable base::Mutex own_;
  base::Mutex* guard_ = &own_;
  std::set<std::string> writing_ GUARDED_BY(*guard_);  // pair keys whose change is being made durable
  base::CondVar pairFree_;
};

// A missing file gives an empty store; an unreadable or invalid one is an error. The
// journal beside it is replayed (replayJournal).
base::Status loadSocial(const std::string& path, std::shared_ptr<socialStore>& out);

boost::json::value messageValue(const directMessage& m);
boost::json::value messagesValue(const std::vector<directMessage>& messages);  // null when empty
boost::json::value friendshipValue(const friendship& f);
boost::json::value friendsValue(const std::map<std::string, friendship>& friends);
// The call as the inbox shows it: "ID", "From", "To", "Accepted".
boost::json::value callValue(const directCall& c);

}  // namespace social
