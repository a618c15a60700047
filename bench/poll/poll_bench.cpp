// Cost of one poll answer for a busy room: 30 tabs (two peer-to-peer calls with pending
// signals), 1,000 users with presence reports, 100 messages and a few text channels.
#include <benchmark/benchmark.h>

#include <memory>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "base/random.h"
#include "server/accounts/account_store.h"
#include "server/http/request.h"
#include "server/http/response.h"
#include "server/rooms/service.h"
#include "server/store/journal.h"

namespace {

// The fixture shared by the benchmarks below. `clock` comes first because the store and the
// service are given it: members are destroyed in reverse order, so it outlives both. `tabKeys`,
// `cookies` and `names` run in parallel, one index per tab.
struct BusyRoom {
  base::ManualClock clock;
  std::shared_ptr<accounts::accountStore> store;
  std::unique_ptr<rooms::Service> svc;
  std::string key;
  std::vector<std::string> tabKeys;
  std::vector<std::string> cookies;
  std::vector<std::string> names;  // each tab's display name in the room

  // Builds the room in a local map, moves it into the service, then adds the tabs to the service's
  // own room, since each member needs a session from the store.
  BusyRoom() {
    accounts::storeOptions opts;
    opts.clock = &clock;
    accounts::accountStore::loadAccounts("", false, store, opts);
    rooms::Rooms all;
    key = base::secret();
    rooms::Room& r = all[key];
    r.Name = "Sala de teste";
    r.Calls = {"Geral", "Jogos", "Staff"};
    r.PrivateCalls["Staff"] = "moderator";
    for (const auto& c : r.Calls) r.CallVersions[c] = base::secret();
    for (int i = 0; i < 1000; ++i) {
      std::string id = base::secret();
      // User 0 is the owner, 1 to 4 are moderators and the other 995 are members.
      r.Users[id] = rooms::RoomUser{"Pessoa " + std::to_string(i), i == 0 ? "owner" : (i < 5 ? "moderator" : "member")};
    }
    for (int c = 0; c < 4; ++c) {
      rooms::TextChannel ch;
      ch.ID = base::secret();
      ch.Name = "canal " + std::to_string(c);
      r.Channels.push_back(ch);
    }
    // Not advanced in the message loop, so one user writes all 100 messages; the tab loop then
    // moves it on, giving 30 tabs 30 different users.
    auto user = r.Users.begin();
    for (int m = 0; m < 100; ++m) {
      rooms::Message msg;
      msg.ID = base::secret();
      msg.Profile = rooms::Profile{"Pessoa", "uma bio curta", "#336699", false};
      msg.Text = "mensagem número " + std::to_string(m) + " com algum texto para ocupar espaço como numa conversa";
      // Times rise by one per message, so no two are equal.
      msg.Time = 1765800000000 + m;
      msg.AuthorID = user->first;
      r.Messages.push_back(msg);
    }
    // `user` still points at a room user and is read again below, so this move must hand the map's
    // elements over rather than copy them.
    svc = std::make_unique<rooms::Service>(std::move(all), "", nullptr, store, nullptr, clock);
    // Held to the end of the constructor, covering the member inserts and the presence reports.
    base::MutexLock lock(svc->mutex());
    // Looked up again because `r` was bound to the local map, which has been moved from.
    rooms::Room& room = svc->rooms().at(key);
    for (int t = 0; t < 30; ++t, ++user) {
      std::string tab = base::secret();
      std::string cookie;
      store->createSession(user->first, "", cookie);
      rooms::Member m;
      m.AccountID = user->first;
      // The member keeps only a digest of the cookie; the cookie itself goes to `cookies`, for
      // BM_PollRequest to send.
      m.SessionKey = base::sessionDigest(cookie);
      m.PublicID = base::publicID(tab);
      m.Profile = rooms::Profile{user->second.Name, "bio", "#123456", false};
      m.Seen = clock.now();
      // Tabs 0 to 3 are in "Geral", 4 to 7 in "Jogos", and the other 22 in no call.
      m.Call = t < 4 ? "Geral" : (t < 8 ? "Jogos" : "");
      room.Members[tab] = m;
      tabKeys.push_back(tab);
      cookies.push_back(cookie);
      names.push_back(user->second.Name);
    }
    // Presence reports for every user, some of them stale.
    for (const auto& [id, u] : room.Users)
      svc->reportPresence(id, base::secret(), rooms::Presence{"auto", false}, clock.now());
  }
};

// Built on first use and shared from then on, so the setup cost is paid once, outside the timed
// loops. Changes made by one benchmark remain for the next.
BusyRoom& busy() {
  static BusyRoom b;
  return b;
}

// The busy room (the benchmarks run on one thread; the reference outlives the lock).
rooms::Room& busyRoom(BusyRoom& b) {
  base::MutexLock lock(b.svc->mutex());
  return b.svc->rooms().at(b.key);
}

void BM_PollAnswer(benchmark::State& state) {
  BusyRoom& b = busy();
  rooms::Room& room = busyRoom(b);
  rooms::Input in;
  in.Action = "poll";
  std::string out;
  size_t i = 0;
  for (auto _ : state) {
    // Cycles through the tabs: with 30 of them, pass 30 is back at tab 0.
    const std::string& tab = b.tabKeys[i++ % b.tabKeys.size()];
    rooms::Member& m = room.Members.at(tab);
    // Queues a fresh signal for the polled tab, so that each answer has one pending.
    m.Pending.push_back(rooms::Signal{b.tabKeys[0], "ice", "{\"candidate\":\"candidate:1 1 udp 2122260223 10.0.0.1 5000 typ host\"}"});
    // Clearing keeps the string's storage, so later passes mostly avoid allocating.
    out.clear();
    base::MutexLock lock(b.svc->mutex());
    b.svc->pollAnswer(out, b.key, room, m.AccountID, room.Users.at(m.AccountID).Role, m, in, b.clock.now());
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["bytes"] = double(out.size());
}
BENCHMARK(BM_PollAnswer);

// After every save the cached room parts are rebuilt.
void BM_PollAnswerAfterSave(benchmark::State& state) {
  BusyRoom& b = busy();
  rooms::Room& room = busyRoom(b);
  rooms::Input in;
  in.Action = "poll";
  std::string out;
  for (auto _ : state) {
    // Always tab 5, one of those in "Jogos".
    rooms::Member& m = room.Members.at(b.tabKeys[5]);
    out.clear();
    base::MutexLock lock(b.svc->mutex());
    // The save runs before each answer under the same lock, and both are timed.
    b.svc->save();
    b.svc->pollAnswer(out, b.key, room, m.AccountID, room.Users.at(m.AccountID).Role, m, in, b.clock.now());
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_PollAnswerAfterSave);

// One room's journal record: the room's JSON (as a save writes it) framed as an entity change.
void BM_RoomRecord(benchmark::State& state) {
  BusyRoom& b = busy();
  const rooms::Room& room = busyRoom(b);
  std::string text, record;
  for (auto _ : state) {
    text.clear();
    base::JSONWriter w(text);
    rooms::writeRoom(w, room);
    // Emptied each pass because appendRecord() adds to the end; the size reported below is thus
    // that of a single record.
    record.clear();
    store::appendRecord(record, store::entityPayload(b.key, &text));
    benchmark::DoNotOptimize(record.data());
  }
  state.counters["bytes"] = double(record.size());
}
BENCHMARK(BM_RoomRecord);

// The whole /api request of a poll: body decoding, identify, frame and answer.
void BM_PollRequest(benchmark::State& state) {
  BusyRoom& b = busy();
  http::Request req;
  req.method = "POST";
  req.setTarget("/api");
  req.headers.set("Content-Type", "application/json");
  // The bodies are built before the timed loop. Names go in without escaping, which works because
  // "Pessoa 12" and the like hold no character JSON must escape.
  std::vector<std::string> bodies;
  for (const auto& name : b.names)
    bodies.push_back("{\"action\":\"poll\",\"room\":\"" + b.key +
                     "\",\"channel\":\"\",\"liveChat\":false,\"presence\":{\"mode\":\"auto\",\"away\":false},"
                     "\"profile\":{\"name\":\"" + name + "\",\"bio\":\"bio\",\"color\":\"#123456\",\"adult\":false}}");
  size_t i = 7;
  for (auto _ : state) {
    // Body, cookie and session header must come from the same tab, since the member was stored
    // with the digest of that very cookie.
    size_t t = i++ % b.tabKeys.size();
    req.body = bodies[t];
    req.headers.set("Cookie", "tarvelo_session=" + b.cookies[t]);
    req.headers.set("X-Tarvelo-Session", b.tabKeys[t]);
    http::Response w;
    b.svc->api(req, w);
    // Without this check, quick error replies would be timed as if they were polls.
    if (w.status() != 200) state.SkipWithError(w.body().c_str());
    benchmark::DoNotOptimize(w.body().data());
  }
}
BENCHMARK(BM_PollRequest);

}  // namespace
