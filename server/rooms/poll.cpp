// The poll answer: one snapshot of a room as one tab may see it.
//
// The parts that change only with saved room state (name, summary, users, bans,
// channels, message lists) are kept as JSON text per room and rebuilt after a save.
#include <algorithm>
#include <limits>

#include "base/clock.h"
#include "base/json_writer.h"
#include "base/random.h"
#include "server/accounts/account_store.h"
#include "server/rooms/answer.h"
#include "server/rooms/frame.h"

namespace rooms {

// The strings and lists are valid while saves equals the service's saves_. Presence has further
// conditions, because it also changes with reports and with time. cacheFor rebuilds the strings,
// and pollAnswer fills the lists and presence on demand.
struct Service::RoomCache {
  // saves_ counts up from 0, so a new cache does not match it and the first cacheFor call builds
  // the strings.
  uint64_t saves = std::numeric_limits<uint64_t>::max();
  std::string name;      // the room's Name as a JSON string
  std::string server;    // serverSummary
  std::string users;     // Users
  std::string bans;      // Bans
  std::string channels;  // [{"id","name"},...]
  // Channel ID -> message list, built on demand. A save marks the lists stale instead of
  // dropping them, so the rebuilt text reuses their memory.
  struct messageList {
    std::string text;
    bool built = false;
  };
  std::map<std::string, messageList> messages;
  // Presence of the users and the number not offline, valid for presenceEpoch between
  // presenceFrom and presenceUntil.
  std::string presence;
  int online = 0;
  uint64_t presenceEpoch = 0;
  base::TimePoint presenceFrom{}, presenceUntil{};
  bool presenceBuilt = false;
};

// Artwork goes out as a URL, not as its bytes: room key "r1", version "3" and a non-empty icon
// give "/art/server/r1/3/icon", while an empty icon gives "". The version is part of the path, so
// a new version gives a new URL.
void writeServerSummary(base::JSONWriter& w, const std::string& roomKey, const Room& room) {
  auto url = [&](const std::string& bytes, std::string_view kind) {
    if (bytes.empty()) return std::string();
    return "/art/server/" + roomKey + "/" + room.Details.Version + "/" + std::string(kind);
  };
  auto o = w.object();
  w.key("name").string(room.Name);
  w.key("description").string(room.Details.Description);
  w.key("color").string(room.Details.Color);
  w.key("icon").string(url(room.Details.Artwork.Icon, "icon"));
  w.key("cover").string(url(room.Details.Artwork.Cover, "cover"));
}

namespace {

// A map of room users as an object in key order; no users as null.
void writeUsers(std::string& out, const std::map<std::string, RoomUser>& users) {
  base::JSONWriter w(out);
  if (users.empty()) {
    w.null();
    return;
  }
  auto o = w.object();
  for (const auto& [id, u] : users) writeRoomUser(w.key(id), u);
}

}  // namespace

// saves_ is one counter for the whole service, so a save of one room makes the caches of the
// others stale too. At saves_ 7 a cache marked 6 is rebuilt and marked 7; further calls return it
// untouched until the next save.
Service::RoomCache& Service::cacheFor(const std::string& roomKey, const Room& room) {
  auto& slot = caches_[roomKey];
  if (!slot) slot = std::make_shared<RoomCache>();
  RoomCache& c = *slot;
  if (c.saves == saves_) return c;
  c.saves = saves_;
  c.name.clear();
  base::appendQuotedJSON(c.name, room.Name);
  c.server.clear();
  {
    base::JSONWriter w(c.server);
    writeServerSummary(w, roomKey, room);
  }
  c.users.clear();
  writeUsers(c.users, room.Users);
  c.bans.clear();
  writeUsers(c.bans, room.Bans);
  c.channels.clear();
  {
    base::JSONWriter w(c.channels);
    auto a = w.array();
    for (const TextChannel& ch : room.Channels) {
      auto o = w.object();
      w.key("id").string(ch.ID);
      w.key("name").string(ch.Name);
    }
  }
  std::erase_if(c.messages, [&](const auto& kv) { return room.messageList(kv.first) == nullptr; });
  for (auto& [channel, list] : c.messages) list.built = false;
  // The presence text has one key per room user, so a save that adds or removes a user outdates it
  // even when presenceEpoch_ has not moved.
  c.presenceBuilt = false;
  return c;
}

namespace {

bool muted(const Room& room, const std::string& call, const std::string& accountID) {
  auto it = room.CallMutes.find(call);
  if (it == room.CallMutes.end()) return false;
  auto jt = it->second.find(accountID);
  return jt != it->second.end() && jt->second;
}

}  // namespace

// Joins cached room parts with parts that depend on the caller's role or tab. Keys are written in
// byte order, hence "callVersion" before "calls", so a new key has its fixed place. The call also
// changes state: it may refresh the room's cache, and without a media server it empties
// tab.Pending.
void Service::pollAnswer(std::string& out, const std::string& roomKey, Room& room, const std::string& accountID,
                         const std::string& role, Member& tab, const Input& in, base::TimePoint now) {
  RoomCache& cache = cacheFor(roomKey, room);
  const int rank = roleRank(role);
  const bool shared = sharedMedia();
  const int64_t nowSeconds = base::unixSeconds(now);

  // Per-tab facts used by several keys: each tab's account role and whether the caller
  // may see its call.
  struct TabView {
    // key and m point into room.Members, so a TabView must not outlive this call, during which mu_
    // stays held.
    const std::string* key;
    const Member* m;
    const std::string* role;
    bool callShown;  // in a call both the caller and the tab's account may access
  };
  std::vector<TabView> tabs;
  tabs.reserve(room.Members.size());
  for (const auto& [key, m] : room.Members) {
    const std::string& r = room.roleOf(m.AccountID);
    // Both roles count: the caller must not learn who is in a call closed to them, and a tab whose
    // own role lost access is not shown in its call.
    bool shown = !m.Call.empty() && room.callAccess(m.Call, role) && room.callAccess(m.Call, r);
    tabs.push_back(TabView{&key, &m, &r, shown});
  }

  out.reserve(out.size() + 4096 + cache.users.size() * 2 + cache.bans.size());
  base::JSONWriter w(out);
  auto answer = w.object();

  {
    auto avatars = w.key("avatars").object();
    if (accounts) {
      auto lock = accounts->lock();
      for (const auto& [id, u] : room.Users) {
        std::string url = accounts->avatarLocked(id);
        if (!url.empty()) w.key(id).string(url);
      }
    }
  }

  if (rank >= roleRank("admin")) w.key("bans").raw(cache.bans);

  w.key("call").string(tab.Call);

  {
    std::map<std::string_view, std::vector<std::string_view>> people;
    for (const auto& t : tabs)
      if (t.callShown) people[t.m->Call].push_back(t.m->AccountID);
    for (auto& [call, ids] : people) {
      // An account may have several tabs in one call, and unique drops only adjacent duplicates,
      // so sorting comes first: tabs of b, a, b become a, b.
      std::sort(ids.begin(), ids.end());
      ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    }
    writeStringLists(w.key("callPeople"), people);
  }

  {
    auto it = tab.Call.empty() ? room.CallVersions.end() : room.CallVersions.find(tab.Call);
    w.key("callVersion").string(it == room.CallVersions.end() ? std::string_view() : std::string_view(it->second));
  }

  // Filled while the calls are filtered by access and written later, at its key's place in the
  // order, so a private call the caller may not enter is left out of both keys.
  std::map<std::string, std::string> privateCalls;
  {
    auto calls = w.key("calls").array();
    for (const auto& c : room.Calls) {
      if (!room.callAccess(c, role)) continue;
      auto it = room.PrivateCalls.find(c);
      if (it != room.PrivateCalls.end()) privateCalls[c] = it->second;
      w.string(c);
    }
  }

  const std::vector<Message>* list = room.messageList(in.Channel);
  std::string_view channel = in.Channel;
  if (!list) {
    list = &room.Messages;
    channel = {};
  }
  w.key("channel").string(channel);

  w.key("channels").raw(cache.channels);

  if (shared) {
    // Counts tabs, where callPeople lists accounts: one account with two tabs in a call adds 2
    // here and one ID there.
    std::map<std::string_view, int> counts;
    for (const auto& t : tabs)
      if (t.callShown) ++counts[t.m->Call];
    auto o = w.key("counts").object();
    for (const auto& [call, n] : counts) w.key(call).number(n);
  } else {
    auto members = w.key("members").array();
    for (const auto& t : tabs) {
      const Member& m = *t.m;
      std::string_view call = t.callShown ? std::string_view(m.Call) : std::string_view();
      auto o = w.object();
      w.key("micLocked").boolean(t.callShown && muted(room, m.Call, m.AccountID));
      w.key("id").string(m.PublicID);
      w.key("accountId").string(m.AccountID);
      Profile shown = m.Profile;
      shown.Adult = false;
      profiles::writeProfile(w.key("profile"), shown);
      w.key("call").string(call);
    }
  }

  if (!in.LiveChat) {
    // The key is the channel after the fallback above, so requests for unknown channel names share
    // one entry instead of adding one per name.
    auto& cached = cache.messages[std::string(channel)];
    if (!cached.built) {
      cached.text.clear();
      base::JSONWriter m(cached.text);
      writeMessages(m, *list);
      cached.built = true;
    }
    w.key("messages").raw(cached.text);
  }

  w.key("micLocked").boolean(muted(room, tab.Call, accountID));

  {
    auto moderation = w.key("moderation").object();
    if (rank >= roleRank("moderator")) {
      std::map<std::string_view, const Member*> entries;
      for (const auto& t : tabs) {
        const Member& m = *t.m;
        // The rank test is strict: a moderator gets no entry for another moderator or for a higher
        // role.
        if (m.Call.empty() || roleRank(*t.role) >= rank || !room.callAccess(m.Call, role)) continue;
        entries.emplace(m.AccountID, &m);
      }
      for (const auto& [id, m] : entries) {
        auto o = w.key(id).object();
        w.key("call").string(m->Call);
        w.key("muted").boolean(muted(room, m->Call, m->AccountID));
      }
    }
  }

  w.key("movedCall").string(tab.MovedCall);

  w.key("name").raw(cache.name);

  if (shared) {
    auto names = w.key("names").array();
    if (!tab.Call.empty()) {
      w.string(tab.Profile.Name);
      // n starts at 1 for the caller's own name, so in a call with 12 tabs the list holds the
      // caller and at most seven others.
      int n = 1;
      for (const auto& t : tabs) {
        if (n >= 8) break;
        if (t.m == &tab || t.m->Call != tab.Call || !room.callAccess(t.m->Call, *t.role)) continue;
        w.string(t.m->Profile.Name);
        ++n;
      }
    }
  }

  // Presence of every user, and how many are not offline.
  if (!cache.presenceBuilt || cache.presenceEpoch != presenceEpoch_ || now < cache.presenceFrom ||
      now > cache.presenceUntil) {
    // Besides a cleared flag or an older epoch, a now outside presenceFrom to presenceUntil forces
    // a rebuild, because presence can lapse without any new report.
    cache.presenceBuilt = true;
    cache.presenceEpoch = presenceEpoch_;
    cache.presenceFrom = now;
    cache.presenceUntil = base::TimePoint::max();
    cache.online = 0;
    cache.presence.clear();
    base::JSONWriter p(cache.presence);
    auto o = p.object();
    for (const auto& [id, u] : room.Users) {
      std::string_view shown = presenceView(id, now);
      // presenceView has just stored or confirmed this user's shown_ entry, so at finds it. The
      // text lasts as long as its shortest-lived value: with users good for 20 and 35 seconds, it
      // is rebuilt after 20.
      cache.presenceUntil = std::min(cache.presenceUntil, shown_.at(id).until);
      if (shown != "offline") ++cache.online;
      p.key(id).string(shown);
    }
  }
  w.key("online").number(cache.online);
  w.key("presence").raw(cache.presence);

  {
    auto o = w.key("privateCalls").object();
    for (const auto& [call, r] : privateCalls) w.key(call).string(r);
  }

  w.key("removedCall").string(tab.RemovedCall);
  w.key("role").string(role);
  w.key("room").string(roomKey);
  if (!shared) w.key("self").string(tab.PublicID);

  {
    auto it = room.Timeouts.find(accountID);
    w.key("selfTimeout").number(it == room.Timeouts.end() ? int64_t{0} : it->second);
  }

  w.key("server").raw(cache.server);

  if (!shared) {
    w.key("signals");
    if (tab.Pending.empty()) {
      w.null();
    } else {
      {
        auto signals = w.array();
        for (const Signal& s : tab.Pending) {
          auto sender = room.Members.find(s.From);
          auto o = w.object();
          // The sender's tab may have gone, for example in the sweep, while its signal waited; the
          // public ID then comes from its tab key.
          w.key("from").string(sender != room.Members.end() ? sender->second.PublicID : base::publicID(s.From));
          w.key("type").string(s.Type);
          w.key("data").raw(s.Data);
        }
      }
      // Each signal goes out in one answer: the queue is emptied once the loop has copied it into
      // out.
      tab.Pending.clear();
    }
  }

  if (rank >= roleRank("moderator")) {
    auto o = w.key("timeouts").object();
    for (const auto& [id, end] : room.Timeouts)
      if (end > nowSeconds) w.key(id).number(end);
  }

  w.key("users").raw(cache.users);
}

}  // namespace rooms
