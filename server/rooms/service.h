#pragma once
// The rooms service: every room, presence, and the handlers of /api, /chat,
// /chat-events, /call-roster, /bots/messages, /social and the room and profile pictures.
//
// Locking: one mutex `mu_` guards rooms, presence, the sweep and the social store's maps
// (clang checks the annotations). Handlers identify the caller before taking it; while
// holding it they may take the account store's lock, never the other way round.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/mutex.h"
#include "base/status.h"
#include "server/http/request.h"
#include "server/http/response.h"
#include "server/metrics/metrics.h"
#include "server/rooms/model.h"
#include "server/store/journal.h"

namespace accounts {
class accountStore;
}
namespace social {
class socialStore;
}
namespace media {
struct mediaServer;
}

namespace rooms {

// The largest bodies the handlers read: /api, and POST /bots/messages.
inline constexpr size_t kApiBodyCap = 65536;
inline constexpr size_t kBotPostBodyCap = 8192;

// (status, message): status 0 is success.
using Outcome = std::pair<int, std::string>;

// What the rooms service asks of a configured media server. Absent in peer-to-peer mode;
// without one, media tokens are signed by `media` directly and moderation fails (502).
class MediaBridge {
 public:
  virtual ~MediaBridge() = default;
  // Tells the media room of (room key, call key) to apply `action` ("disconnectCall",
  // "muteCall", "unmuteCall") to `identity`. An error means it was not confirmed.
  virtual base::Status moderate(const std::string& roomKey, const std::string& callKey,
                                const std::string& identity, const std::string& action) = 0;
  // Signs a participant token for the media room of (room key, call key).
  virtual base::Status issue(const std::string& roomKey, const std::string& callKey,
                             const std::string& identity, bool micLocked, const Profile& profile,
                             std::string& url, std::string& token) = 0;
};

class Service {
 public:
  // `clock` must outlive the service. `media` is null without a media server.
  Service(Rooms rooms, std::string path, std::shared_ptr<const media::mediaServer> media,
          std::shared_ptr<accounts::accountStore> accounts, std::shared_ptr<social::socialStore> social,
          base::Clock& clock);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Makes the change of one room (or its removal, when the key is no longer in `rooms`)
  // durable; nothing when the path is empty. With the journal open, the room's record is
  // queued under mu_ and mu_ is released while it is flushed: everybody else waits for that
  // room (awaitRoom) until the record is durable or the change is undone, so nobody sees a
  // change that is not on the disk. Without the journal the whole file is written.
  base::Status save(const std::string& roomKey) REQUIRES(mu_);
  base::Status save(const Room& room) REQUIRES(mu_) { return save(keyOf(room)); }
  // Every room (tests that set rooms up directly).
  base::Status save() REQUIRES(mu_);

  // Journals the rooms file (start-up, after loading): each change becomes one record of
  // `path` + ".diario", folded into the file in the background.
  base::Status openJournal(store::journaledFile::options options = {}) EXCLUDES(mu_);
  // Clean stop: folds the journal into the file and removes it.
  base::Status closeJournal();
  store::journaledFile* journal() const { return journal_.get(); }

  // Route handlers.
  void api(const http::Request& req, http::Response& w) EXCLUDES(mu_);                    // /api
  void botMessages(const http::Request& req, http::Response& w) EXCLUDES(mu_);            // GET, POST /bots/messages
  void socialAPI(const http::Request& req, http::Response& w) EXCLUDES(mu_);              // POST /social (server/social)
  void chat(const http::Request& req, http::Response& w) EXCLUDES(mu_);                   // GET /chat, GET /chat-events
  void callRoster(const http::Request& req, http::Response& w) EXCLUDES(mu_);             // GET /call-roster
  void invite(const http::Request& req, http::Response& w) EXCLUDES(mu_);                 // GET /api/invite
  void memberProfile(const http::Request& req, http::Response& w) EXCLUDES(mu_);          // GET /profile/{id}
  void serverArtwork(const http::Request& req, http::Response& w) EXCLUDES(mu_);          // GET /art/server/{id}/{version}/{kind}
  void privateProfileArtwork(const http::Request& req, http::Response& w) EXCLUDES(mu_);  // GET /art/profile/... (server/social)

  // Presence shown for an account: "online", "away", "dnd" or "offline".
  std::string userPresence(const std::string& accountID, base::TimePoint now) const REQUIRES(mu_);
  // Records one tab's presence report (an unknown mode is ignored).
  void reportPresence(const std::string& accountID, const std::string& tabKey, const rooms::Presence& p,
                      base::TimePoint now) REQUIRES(mu_);
  // Removes one tab's presence report (and the account's entry when it was the last).
  void clearPresence(const std::string& accountID, const std::string& tabKey) REQUIRES(mu_);

  // What the operator's metrics show of the rooms.
  metrics::roomCounts stats() EXCLUDES(mu_);

  // Waits, releasing mu_, while a change of the room is being made durable; mu_ is held
  // again on return.
  void awaitRoom(const std::string& roomKey) REQUIRES(mu_);
  // Calls f(key, room) for every room, each at a moment when no change of it is being made
  // durable. f must not release mu_.
  template <typename F>
  void forEachRoom(F&& f) REQUIRES(mu_) {
    if (writing_.empty()) {
      for (auto& [key, room] : rooms_) f(key, room);
      return;
    }
    std::vector<std::string> keys;
    keys.reserve(rooms_.size());
    for (const auto& entry : rooms_) keys.push_back(entry.first);
    for (const std::string& key : keys) {
      awaitRoom(key);
      if (auto it = rooms_.find(key); it != rooms_.end()) f(it->first, it->second);
    }
  }

  // The lock that guards the rooms, presence and the social store's maps.
  base::Mutex& mutex() const RETURN_CAPABILITY(mu_) { return mu_; }
  // Every room (tests and start-up code that set rooms up directly).
  Rooms& rooms() REQUIRES(mu_) { return rooms_; }
  // Tabs of the account with a presence report (0 when it has none).
  size_t presenceTabs(const std::string& accountID) const REQUIRES(mu_);
  // The rooms file; empty: nothing is written.
  void setPath(std::string path) EXCLUDES(mu_);

  // Set once before serving when a media server is configured; moderation and media tokens
  // go through it.
  void setMediaBridge(std::shared_ptr<MediaBridge> bridge) { mediaBridge_ = std::move(bridge); }
  // True when a media server is configured (shared media mode).
  bool sharedMedia() const { return media != nullptr || mediaBridge_ != nullptr; }

  // The shared stores, media server and clock; fixed at construction, locked by their owners.
  const std::shared_ptr<const media::mediaServer> media;
  const std::shared_ptr<accounts::accountStore> accounts;
  const std::shared_ptr<social::socialStore> social;
  base::Clock& clock;

  // Handlers called by the /api dispatcher (room actions).
  Outcome manage(Room& room, const std::string& actorID, const std::string& actorRole, Input in) REQUIRES(mu_);
  Outcome manageText(Room& room, const std::string& actorRole, const Input& in) REQUIRES(mu_);
  Outcome customizeServer(Room& room, const std::string& actorRole, const Input& in) REQUIRES(mu_);
  Outcome moderate(const std::string& roomKey, Room& room, const std::string& actorID,
                   const std::string& actorRole, const Input& in) REQUIRES(mu_);
  Outcome moderateMembership(const std::string& roomKey, Room& room, const std::string& actorID,
                             const std::string& actorRole, const Input& in) REQUIRES(mu_);
  void manageBots(http::Response& w, const std::string& roomKey, Room& room, const std::string& actorRole,
                  const Input& in) REQUIRES(mu_);

  // The poll answer for one tab (appended to `out`). Empties the tab's signal queue.
  void pollAnswer(std::string& out, const std::string& roomKey, Room& room, const std::string& accountID,
                  const std::string& role, Member& tab, const Input& in, base::TimePoint now) REQUIRES(mu_);

 private:
  struct Caller;
  // userPresence without a copy; the view lives while mu_ is held and presence unchanged.
  std::string_view presenceView(const std::string& accountID, base::TimePoint now) const REQUIRES(mu_);
  void runSweep(base::TimePoint now) REQUIRES(mu_);
  void roomAction(http::Response& w, const Caller& caller, Input& in, base::TimePoint now) REQUIRES(mu_);
  Outcome callAction(http::Response& w, const std::string& roomKey, Room& room, const Caller& caller,
                     Member& tab, const Input& in, base::TimePoint now) REQUIRES(mu_);
  Outcome signalAction(Room& room, const std::string& tabKey, Member& tab, const Input& in) REQUIRES(mu_);
  void mediaToken(http::Response& w, const std::string& roomKey, Room& room, const Caller& caller, Member& tab,
                  const Input& in) REQUIRES(mu_);
  void messageAction(http::Response& w, const std::string& roomKey, Room& room, const Caller& caller,
                     const std::string& tabKey, Member& tab, const Input& in, base::TimePoint now) REQUIRES(mu_);
  // Members whose call vanished or became inaccessible leave it (no notices set).
  void dropInaccessibleCalls(Room& room) REQUIRES(mu_);

  mutable base::Mutex mu_;
  Rooms rooms_ GUARDED_BY(mu_);
  std::string path_ GUARDED_BY(mu_);
  // account ID -> tab key -> its last presence report
  std::unordered_map<std::string, std::unordered_map<std::string, presenceTab>> presence_ GUARDED_BY(mu_);
  base::TimePoint lastSweep_ GUARDED_BY(mu_){};
  bool swept_ GUARDED_BY(mu_) = false;  // whether the sweep ever ran
  std::shared_ptr<MediaBridge> mediaBridge_;

  // userPresence per account as last computed, valid from `from` until `until` unless a
  // report of that account arrives or goes (which erase the entry).
  struct shownPresence {
    std::string_view value;
    base::TimePoint from, until;
  };
  mutable std::unordered_map<std::string, shownPresence> shown_ GUARDED_BY(mu_);
  uint64_t presenceEpoch_ GUARDED_BY(mu_) = 0;  // bumped whenever some account's shown presence changes
  uint64_t saves_ GUARDED_BY(mu_) = 0;  // counts save() calls; room caches built at an older count are stale
  std::string fileBuffer_ GUARDED_BY(mu_);  // the rooms file as last saved; its memory is reused by the next save
  std::string keyOf(const Room& room) const REQUIRES(mu_);
  // Opened before serving and closed after it; the journal locks itself.
  std::unique_ptr<store::journaledFile> journal_;
  std::map<std::string, int> writing_ GUARDED_BY(mu_);  // room key -> changes being made durable
  base::CondVar roomFree_;                              // a room left writing_
  struct RoomCache;
  // room key -> cached poll parts
  std::unordered_map<std::string, std::shared_ptr<RoomCache>> caches_ GUARDED_BY(mu_);
  RoomCache& cacheFor(const std::string& roomKey, const Room& room) REQUIRES(mu_);
};

}  // namespace rooms
