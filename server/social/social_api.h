#pragma once
// The actions of POST /social: friend requests, friendships, direct messages, the
// inbox and direct calls. The HTTP frame (session, body, lock) lives with the rooms
// service; everything after the lock is here.
#include <string>

#include "base/clock.h"
#include "server/http/response.h"
#include "server/social/social_store.h"

namespace media {
struct mediaServer;
}

namespace social {

inline constexpr size_t kMaxBodyBytes = 8192;

struct socialInput {
  std::string Action;
  std::string Target;  // the other person's account ID
  std::string Text;    // message
  std::string Call;    // direct call ID
  std::string Name;    // friend's name (request)
  std::string Tag;     // friend's tag (request)
};

// Decodes at most kMaxBodyBytes of `body`; false when it is not one JSON object.
bool decodeSocialInput(const std::string& body, socialInput& out);

// One entry of the inbox answer.
struct socialContact {
  std::string ID;
  std::string Name;
  std::string Avatar;
  std::string State;     // "friend", "incoming", "outgoing"
  std::string Presence;  // friends only
  std::string LastIncoming;  // omitted when empty
};

// What the actions need from outside the social store.
class socialPeers {
 public:
  virtual ~socialPeers() = default;
  // Under the account store's lock: the account ID with this name (case-folded) and tag,
  // or "" when none; `callerHasTag` tells whether `caller` exists and has a tag.
  virtual void findFriend(const std::string& caller, const std::string& name, const std::string& tag,
                          std::string& friendID, bool& callerHasTag) = 0;
  // ID, Name and Avatar of an account; false when it does not exist.
  virtual bool contact(const std::string& accountID, socialContact& out) = 0;
  // "online", "away", "dnd" or "offline".
  virtual std::string presence(const std::string& accountID, base::TimePoint now) = 0;
};

// Runs one request of a signed-in `caller` (a change of a pair releases the store's guard
// while the record is flushed): expires direct calls, then performs the action and writes
// the JSON answer or failure.
// `media` is null without a media server.
void socialAction(socialStore& store, socialPeers& peers, const media::mediaServer* media,
                  base::TimePoint now, const std::string& caller, socialInput in, http::Response& w)
    REQUIRES(store.guard());

}  // namespace social
