#pragma once
// The rooms service: every room, presence, and the handlers of /api, /chat,
// /chat-events, /call-roster, /bots/messages, /social and the room and profile pictures.
//
// Locking: one mutex `mu` guards rooms, presence, lastSweep and the social store's maps.
// Handlers identify the caller before taking `mu`; while holding `mu` they may take the
// account store's lock, never the other way round.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/clock.h"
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
  // durable; nothing when `path` is empty. Caller holds mu. With the journal open, the room's
  // record is queued under mu and mu is released while it is flushed: everybody else waits
  // for that room (awaitRoom) until the record is durable or the change is undone, so nobody
  // sees a change that is not on the disk. Without the journal the whole file is written.
  base::Status save(const std::string& roomKey);
  base::Status save(const Room& room) { return save(keyOf(room)); }
  // Every room (tests that set rooms up directly).
  base::Status save();

  // Journals the rooms file (start-up, after loading): each change becomes one record of
  // `path` + ".diario", folded into the file in the background.
  base::Status openJournal(store::journaledFile::options options = {});
  // Clean stop: folds the journal into the file and removes it.
  base::Status closeJournal();
  store::journaledFile* journal() const { return journal_.get(); }

  // Route handlers.
  void api(const http::Request& req, http::Response& w);                    // /api
  void botMessages(const http::Request& req, http::Response& w);            // GET, POST /bots/messages
  void socialAPI(const http::Request& req, http::Response& w);              // POST /social (server/social)
  void chat(const http::Request& req, http::Response& w);                   // GET /chat, GET /chat-events
  void callRoster(const http::Request& req, http::Response& w);             // GET /call-roster
  void invite(const http::Request& req, http::Response& w);                 // GET /api/invite
  void memberProfile(const http::Request& req, http::Response& w);          // GET /profile/{id}
  void serverArtwork(const http::Request& req, http::Response& w);          // GET /art/server/{id}/{version}/{kind}
  void privateProfileArtwork(const http::Request& req, http::Response& w);  // GET /art/profile/... (server/social)

  // Presence shown for an account: "online", "away", "dnd" or "offline". Caller holds mu.
  std::string userPresence(const std::string& accountID, base::TimePoint now) const;
  // Removes one tab's presence report (and the account's entry when it was the last). Caller holds mu.
  void clearPresence(const std::string& accountID, const std::string& tabKey);

  // What the operator's metrics show of the rooms. Takes mu.
  metrics::roomCounts stats();

  // Waits, releasing mu, while a change of the room is being made durable. Caller holds mu
  // (through any lock object: mu is held again on return).
  void awaitRoom(const std::string& roomKey);
  // Calls f(key, room) for every room, each at a moment when no change of it is being made
  // durable. Caller holds mu; f must not release it.
  template <typename F>
  void forEachRoom(F&& f) {
    if (writing_.empty()) {
      for (auto& [key, room] : rooms) f(key, room);
      return;
    }
    std::vector<std::string> keys;
    keys.reserve(rooms.size());
    for (const auto& entry : rooms) keys.push_back(entry.first);
    for (const std::string& key : keys) {
      awaitRoom(key);
      if (auto it = rooms.find(key); it != rooms.end()) f(it->first, it->second);
    }
  }

  // True when a media server is configured (shared media mode).
  bool sharedMedia() const { return media != nullptr || mediaBridge != nullptr; }

  // Fields. All but the shared stores, media and clock are guarded by mu.
  std::unordered_map<std::string, std::unordered_map<std::string, presenceTab>> presence;
  std::mutex mu;
  Rooms rooms;
  std::string path;
  std::shared_ptr<const media::mediaServer> media;
  base::TimePoint lastSweep{};
  bool swept = false;  // whether the sweep ever ran
  std::shared_ptr<accounts::accountStore> accounts;
  std::shared_ptr<social::socialStore> social;
  // Set when a media server is configured; moderation and media tokens go through it.
  std::shared_ptr<MediaBridge> mediaBridge;
  base::Clock& clock;

  // Handlers called by the /api dispatcher (room actions). Caller holds mu.
  Outcome manage(Room& room, const std::string& actorID, const std::string& actorRole, Input in);
  Outcome manageText(Room& room, const std::string& actorRole, const Input& in);
  Outcome customizeServer(Room& room, const std::string& actorRole, const Input& in);
  Outcome moderate(const std::string& roomKey, Room& room, const std::string& actorID,
                   const std::string& actorRole, const Input& in);
  Outcome moderateMembership(const std::string& roomKey, Room& room, const std::string& actorID,
                             const std::string& actorRole, const Input& in);
  void manageBots(http::Response& w, const std::string& roomKey, Room& room, const std::string& actorRole,
                  const Input& in);

  // The poll answer for one tab (appended to `out`). Empties the tab's signal queue.
  void pollAnswer(std::string& out, const std::string& roomKey, Room& room, const std::string& accountID,
                  const std::string& role, Member& tab, const Input& in, base::TimePoint now);

 private:
  struct Caller;
  // userPresence without a copy; the view lives while mu is held and presence unchanged.
  std::string_view presenceView(const std::string& accountID, base::TimePoint now) const;
  void runSweep(base::TimePoint now);
  void reportPresence(const std::string& accountID, const std::string& tabKey, const rooms::Presence& p,
                      base::TimePoint now);
  void roomAction(http::Response& w, const Caller& caller, Input& in, base::TimePoint now);
  Outcome callAction(http::Response& w, const std::string& roomKey, Room& room, const Caller& caller,
                     Member& tab, const Input& in, base::TimePoint now);
  Outcome signalAction(Room& room, const std::string& tabKey, Member& tab, const Input& in);
  void mediaToken(http::Response& w, const std::string& roomKey, Room& room, const Caller& caller, Member& tab,
                  const Input& in);
  void messageAction(http::Response& w, const std::string& roomKey, Room& room, const Caller& caller,
                     const std::string& tabKey, Member& tab, const Input& in, base::TimePoint now);
  // Members whose call vanished or became inaccessible leave it (no notices set).
  void dropInaccessibleCalls(Room& room);

  // userPresence per account as last computed, valid from `from` until `until` unless a
  // report of that account arrives or goes (which erase the entry).
  struct shownPresence {
    std::string_view value;
    base::TimePoint from, until;
  };
  mutable std::unordered_map<std::string, shownPresence> shown_;
  uint64_t presenceEpoch_ = 0;  // bumped whenever some account's shown presence changes
  uint64_t saves_ = 0;  // counts save() calls; room caches built at an older count are stale
  std::string fileBuffer_;  // the rooms file as last saved; its memory is reused by the next save
  std::string keyOf(const Room& room) const;
  std::unique_ptr<store::journaledFile> journal_;
  std::map<std::string, int> writing_;  // room key -> changes being made durable
  std::condition_variable roomFree_;    // a room left writing_
  struct RoomCache;
  std::unordered_map<std::string, std::shared_ptr<RoomCache>> caches_;  // room key -> cached poll parts
  RoomCache& cacheFor(const std::string& roomKey, const Room& room);
};

}  // namespace rooms
