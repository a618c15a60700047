#pragma once
// Friendships with their direct messages (persisted in the friends file), the live
// direct calls and the friend-request counters (memory only). The store has no lock of
// its own: the rooms service's lock guards it.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "base/clock.h"
#include "base/status.h"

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
  std::string path;                           // friends file; empty: nothing read or written
  std::map<std::string, int> requestLimits;   // account ID -> requests in the current window
  base::TimePoint requestWindow{};            // start of the current request window
  std::map<std::string, friendship> friends;  // pair key -> pending request or friendship
  std::map<std::string, directCall> calls;    // pair key -> live direct call

  // Stores `f` under `key` (deletes the record when f.From is empty) and writes the
  // whole friends file. On a failed write the previous record is put back.
  base::Status save(const std::string& key, const friendship& f);

  // Removes calls whose caller or callee has been silent, or which rang, for 30 s.
  void expireCalls(base::TimePoint now);
};

// A missing file gives an empty store; an unreadable or invalid one is an error.
base::Status loadSocial(const std::string& path, std::shared_ptr<socialStore>& out);

boost::json::value messageValue(const directMessage& m);
boost::json::value messagesValue(const std::vector<directMessage>& messages);  // null when empty
boost::json::value friendshipValue(const friendship& f);
boost::json::value friendsValue(const std::map<std::string, friendship>& friends);
// The call as the inbox shows it: "ID", "From", "To", "Accepted".
boost::json::value callValue(const directCall& c);

}  // namespace social
