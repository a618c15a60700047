// The poll answer: one snapshot of a room as one tab may see it.
//
// The parts that change only with saved room state (name, summary, users, bans,
// channels, message lists) are kept as JSON text per room and rebuilt after a save.
#include <algorithm>
#include <limits>

#include "base/clock.h"
#include "base/random.h"
#include "server/accounts/account_store.h"
#include "server/rooms/answer.h"
#include "server/rooms/frame.h"

namespace rooms {

struct Service::RoomCache {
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

void appendServerSummary(std::string& out, const std::string& roomKey, const Room& room) {
  auto url = [&](const std::string& bytes, std::string_view kind) {
    if (bytes.empty()) return std::string();
    return "/art/server/" + roomKey + "/" + room.Details.Version + "/" + std::string(kind);
  };
  out += "{\"name\":";
  appendString(out, room.Name);
  out += ",\"description\":";
  appendString(out, room.Details.Description);
  out += ",\"color\":";
  appendString(out, room.Details.Color);
  out += ",\"icon\":";
  appendString(out, url(room.Details.Artwork.Icon, "icon"));
  out += ",\"cover\":";
  appendString(out, url(room.Details.Artwork.Cover, "cover"));
  out += '}';
}

Service::RoomCache& Service::cacheFor(const std::string& roomKey, const Room& room) {
  auto& slot = caches_[roomKey];
  if (!slot) slot = std::make_shared<RoomCache>();
  RoomCache& c = *slot;
  if (c.saves == saves_) return c;
  c.saves = saves_;
  c.name.clear();
  appendString(c.name, room.Name);
  c.server.clear();
  appendServerSummary(c.server, roomKey, room);
  c.users.clear();
  if (room.Users.empty()) {
    c.users = "null";
  } else {
    c.users += '{';
    bool first = true;
    for (const auto& [id, u] : room.Users) {
      if (!first) c.users += ',';
      first = false;
      appendString(c.users, id);
      c.users += ':';
      appendRoomUser(c.users, u);
    }
    c.users += '}';
  }
  c.bans.clear();
  if (room.Bans.empty()) {
    c.bans = "null";
  } else {
    c.bans += '{';
    bool first = true;
    for (const auto& [id, u] : room.Bans) {
      if (!first) c.bans += ',';
      first = false;
      appendString(c.bans, id);
      c.bans += ':';
      appendRoomUser(c.bans, u);
    }
    c.bans += '}';
  }
  c.channels = "[";
  for (size_t i = 0; i < room.Channels.size(); ++i) {
    if (i) c.channels += ',';
    c.channels += "{\"id\":";
    appendString(c.channels, room.Channels[i].ID);
    c.channels += ",\"name\":";
    appendString(c.channels, room.Channels[i].Name);
    c.channels += '}';
  }
  c.channels += ']';
  std::erase_if(c.messages, [&](const auto& kv) { return room.messageList(kv.first) == nullptr; });
  for (auto& [channel, list] : c.messages) list.built = false;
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

void Service::pollAnswer(std::string& out, const std::string& roomKey, Room& room, const std::string& accountID,
                         const std::string& role, Member& tab, const Input& in, base::TimePoint now) {
  RoomCache& cache = cacheFor(roomKey, room);
  const int rank = roleRank(role);
  const bool shared = sharedMedia();
  const int64_t nowSeconds = base::unixSeconds(now);

  // Per-tab facts used by several keys: each tab's account role and whether the caller
  // may see its call.
  struct TabView {
    const std::string* key;
    const Member* m;
    const std::string* role;
    bool callShown;  // in a call both the caller and the tab's account may access
  };
  std::vector<TabView> tabs;
  tabs.reserve(room.Members.size());
  for (const auto& [key, m] : room.Members) {
    const std::string& r = room.roleOf(m.AccountID);
    bool shown = !m.Call.empty() && room.callAccess(m.Call, role) && room.callAccess(m.Call, r);
    tabs.push_back(TabView{&key, &m, &r, shown});
  }

  out.reserve(out.size() + 4096 + cache.users.size() * 2 + cache.bans.size());
  out += '{';
  bool first = true;

  member(out, "avatars", first);
  {
    out += '{';
    bool f = true;
    if (accounts) {
      auto lock = accounts->lock();
      for (const auto& [id, u] : room.Users) {
        std::string url = accounts->avatarLocked(id);
        if (url.empty()) continue;
        if (!f) out += ',';
        f = false;
        appendString(out, id);
        out += ':';
        appendString(out, url);
      }
    }
    out += '}';
  }

  if (rank >= roleRank("admin")) {
    member(out, "bans", first);
    out += cache.bans;
  }

  member(out, "call", first);
  appendString(out, tab.Call);

  member(out, "callPeople", first);
  {
    std::map<std::string_view, std::vector<std::string_view>> people;
    for (const auto& t : tabs)
      if (t.callShown) people[t.m->Call].push_back(t.m->AccountID);
    for (auto& [call, ids] : people) {
      std::sort(ids.begin(), ids.end());
      ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    }
    appendStringLists(out, people);
  }

  member(out, "callVersion", first);
  {
    auto it = tab.Call.empty() ? room.CallVersions.end() : room.CallVersions.find(tab.Call);
    appendString(out, it == room.CallVersions.end() ? std::string_view() : std::string_view(it->second));
  }

  std::map<std::string, std::string> privateCalls;
  member(out, "calls", first);
  {
    out += '[';
    bool f = true;
    for (const auto& c : room.Calls) {
      if (!room.callAccess(c, role)) continue;
      auto it = room.PrivateCalls.find(c);
      if (it != room.PrivateCalls.end()) privateCalls[c] = it->second;
      if (!f) out += ',';
      f = false;
      appendString(out, c);
    }
    out += ']';
  }

  const std::vector<Message>* list = room.messageList(in.Channel);
  std::string_view channel = in.Channel;
  if (!list) {
    list = &room.Messages;
    channel = {};
  }
  member(out, "channel", first);
  appendString(out, channel);

  member(out, "channels", first);
  out += cache.channels;

  if (shared) {
    member(out, "counts", first);
    std::map<std::string_view, int> counts;
    for (const auto& t : tabs)
      if (t.callShown) ++counts[t.m->Call];
    out += '{';
    bool f = true;
    for (const auto& [call, n] : counts) {
      if (!f) out += ',';
      f = false;
      appendString(out, call);
      out += ':';
      out += std::to_string(n);
    }
    out += '}';
  } else {
    member(out, "members", first);
    out += '[';
    bool f = true;
    for (const auto& t : tabs) {
      if (!f) out += ',';
      f = false;
      const Member& m = *t.m;
      std::string_view call = t.callShown ? std::string_view(m.Call) : std::string_view();
      out += "{\"micLocked\":";
      out += (t.callShown && muted(room, m.Call, m.AccountID)) ? "true" : "false";
      out += ",\"id\":";
      appendString(out, m.PublicID);
      out += ",\"accountId\":";
      appendString(out, m.AccountID);
      out += ",\"profile\":";
      Profile shown = m.Profile;
      shown.Adult = false;
      appendProfile(out, shown);
      out += ",\"call\":";
      appendString(out, call);
      out += '}';
    }
    out += ']';
  }

  if (!in.LiveChat) {
    member(out, "messages", first);
    auto& cached = cache.messages[std::string(channel)];
    if (!cached.built) {
      cached.text.clear();
      appendMessages(cached.text, *list);
      cached.built = true;
    }
    out += cached.text;
  }

  member(out, "micLocked", first);
  out += muted(room, tab.Call, accountID) ? "true" : "false";

  member(out, "moderation", first);
  {
    out += '{';
    if (rank >= roleRank("moderator")) {
      std::map<std::string_view, const Member*> entries;
      for (const auto& t : tabs) {
        const Member& m = *t.m;
        if (m.Call.empty() || roleRank(*t.role) >= rank || !room.callAccess(m.Call, role)) continue;
        entries.emplace(m.AccountID, &m);
      }
      bool f = true;
      for (const auto& [id, m] : entries) {
        if (!f) out += ',';
        f = false;
        appendString(out, id);
        out += ":{\"call\":";
        appendString(out, m->Call);
        out += ",\"muted\":";
        out += muted(room, m->Call, m->AccountID) ? "true" : "false";
        out += '}';
      }
    }
    out += '}';
  }

  member(out, "movedCall", first);
  appendString(out, tab.MovedCall);

  member(out, "name", first);
  out += cache.name;

  if (shared) {
    member(out, "names", first);
    out += '[';
    if (!tab.Call.empty()) {
      appendString(out, tab.Profile.Name);
      int n = 1;
      for (const auto& t : tabs) {
        if (n >= 8) break;
        if (t.m == &tab || t.m->Call != tab.Call || !room.callAccess(t.m->Call, *t.role)) continue;
        out += ',';
        appendString(out, t.m->Profile.Name);
        ++n;
      }
    }
    out += ']';
  }

  // Presence of every user, and how many are not offline.
  if (!cache.presenceBuilt || cache.presenceEpoch != presenceEpoch_ || now < cache.presenceFrom ||
      now > cache.presenceUntil) {
    cache.presenceBuilt = true;
    cache.presenceEpoch = presenceEpoch_;
    cache.presenceFrom = now;
    cache.presenceUntil = base::TimePoint::max();
    cache.online = 0;
    std::string& p = cache.presence;
    p = "{";
    bool f = true;
    for (const auto& [id, u] : room.Users) {
      std::string_view shown = presenceView(id, now);
      cache.presenceUntil = std::min(cache.presenceUntil, shown_.at(id).until);
      if (shown != "offline") ++cache.online;
      if (!f) p += ',';
      f = false;
      appendString(p, id);
      p += ':';
      appendString(p, shown);
    }
    p += '}';
  }
  member(out, "online", first);
  out += std::to_string(cache.online);
  member(out, "presence", first);
  out += cache.presence;

  member(out, "privateCalls", first);
  {
    out += '{';
    bool f = true;
    for (const auto& [call, r] : privateCalls) {
      if (!f) out += ',';
      f = false;
      appendString(out, call);
      out += ':';
      appendString(out, r);
    }
    out += '}';
  }

  member(out, "removedCall", first);
  appendString(out, tab.RemovedCall);

  member(out, "role", first);
  appendString(out, role);

  member(out, "room", first);
  appendString(out, roomKey);

  if (!shared) {
    member(out, "self", first);
    appendString(out, tab.PublicID);
  }

  member(out, "selfTimeout", first);
  {
    auto it = room.Timeouts.find(accountID);
    out += std::to_string(it == room.Timeouts.end() ? 0 : it->second);
  }

  member(out, "server", first);
  out += cache.server;

  if (!shared) {
    member(out, "signals", first);
    if (tab.Pending.empty()) {
      out += "null";
    } else {
      out += '[';
      for (size_t i = 0; i < tab.Pending.size(); ++i) {
        const Signal& s = tab.Pending[i];
        if (i) out += ',';
        auto sender = room.Members.find(s.From);
        out += "{\"from\":";
        appendString(out, sender != room.Members.end() ? sender->second.PublicID : base::publicID(s.From));
        out += ",\"type\":";
        appendString(out, s.Type);
        out += ",\"data\":";
        out += s.Data;
        out += '}';
      }
      out += ']';
      tab.Pending.clear();
    }
  }

  if (rank >= roleRank("moderator")) {
    member(out, "timeouts", first);
    out += '{';
    bool f = true;
    for (const auto& [id, end] : room.Timeouts) {
      if (end <= nowSeconds) continue;
      if (!f) out += ',';
      f = false;
      appendString(out, id);
      out += ':';
      out += std::to_string(end);
    }
    out += '}';
  }

  member(out, "users", first);
  out += cache.users;

  out += '}';
}

}  // namespace rooms
