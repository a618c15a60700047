// Calls: entering and leaving, the peer-to-peer signalling relay, media tokens and the
// call roster.
#include "base/clock.h"
#include "server/accounts/account_store.h"
#include "server/media/media_server.h"
#include "server/rooms/answer.h"
#include "server/rooms/frame.h"

namespace rooms {

namespace {

// Moves tabs in and out of calls and gives them what they need to connect. Without shared media,
// tabs exchange signals through signalAction, which queues them in the receiving Member's Pending;
// with it, they fetch a token from mediaToken. Both need tab.Call, so callAction has to come
// first. These three run from roomAction under its lock, while callRoster is a separate request
// that takes the lock itself and reports the people in the calls.
constexpr size_t kPendingSignals = 128;
// A real offer or answer is a few kilobytes and a candidate a few hundred bytes; the
// bounds keep one tab's queue from holding more than a few calls' worth of signalling.
constexpr size_t kSignalDataBytes = 32 * 1024;     // "data" of one signal, as compact JSON
constexpr size_t kPendingSignalBytes = 256 * 1024;  // "data" of one tab's queue

bool signalType(std::string_view t) {
  return t == "offer" || t == "answer" || t == "ice" || t == "media" || t == "reset";
}

// The lock is kept per call and account, so a mute in one call does not carry over to another.
// find is used because the room is const and a look-up must not add entries.
bool micLocked(const Room& room, const std::string& call, const std::string& accountID) {
  auto it = room.CallMutes.find(call);
  if (it == room.CallMutes.end()) return false;
  auto jt = it->second.find(accountID);
  return jt != it->second.end() && jt->second;
}

}  // namespace

Outcome Service::callAction(http::Response& w, const std::string& roomKey, Room& room, const Caller& caller,
                            Member& tab, const Input& in, base::TimePoint now) {
  const std::string& call = in.Call;
  // An empty name means leaving. It skips these checks, so a member under a timeout can still
  // leave a call.
  if (!call.empty()) {
    auto t = room.Timeouts.find(caller.accountID);
    // The end is in Unix seconds and is compared on the spot: with an end of 100, entry is refused
    // at 99 and allowed at 100, even if the entry is still in the map.
    if (t != room.Timeouts.end() && t->second > base::unixSeconds(now))
      return {403, "A moderação pausou seu acesso às chamadas."};
    // A call the role may not enter is answered like one that does not exist, so its existence is
    // not given away.
    if (!room.hasCall(call) || !room.callAccess(call, caller.role)) return {404, "Chamada indisponível."};
    // Sending the current call again skips the count; otherwise a tab in a full call would be
    // refused its own place. The limit counts tabs, not accounts: with three inside a fourth
    // enters, with four the next gets 409.
    if (!sharedMedia() && call != tab.Call) {
      size_t inCall = 0;
      for (const auto& [key, m] : room.Members)
        if (m.Call == call) ++inCall;
      if (inCall >= kTabsPerCall) return {409, "Esta chamada comporta até quatro pessoas."};
    }
  }
  // Queued signals belong to the call being left. Repeating the same call keeps the queue and
  // announces no change.
  if (call != tab.Call) {
    tab.Pending.clear();
    w.headers().set(kVoiceChanged, roomKey);
  }
  tab.Call = call;
  tab.RemovedCall.clear();
  tab.MovedCall.clear();
  answerJSON(w, micLocked(room, call, caller.accountID) ? "{\"micLocked\":true}" : "{\"micLocked\":false}");
  return {0, ""};
}

Outcome Service::signalAction(Room& room, const std::string& tabKey, Member& tab, const Input& in) {
  if (sharedMedia()) return {409, "Esta instância usa mídia compartilhada."};
  Member* target = nullptr;
  // Members is keyed by tab key while clients address each other by PublicID, hence the walk.
  for (auto& [key, m] : room.Members) {
    if (m.PublicID == in.To) {
      target = &m;
      break;
    }
  }
  // roomAction has just checked the sender's access, but the target may have lost its own since
  // its last request, so it is tested here with its current role.
  if (!target || target == &tab || tab.Call.empty() || target->Call != tab.Call ||
      !room.callAccess(target->Call, room.roleOf(target->AccountID)))
    return {409, "Participante indisponível."};
  if (!signalType(in.Type) || in.Data.size() > kSignalDataBytes) return {400, "Sinal inválido."};
  size_t queued = 0;
  for (const Signal& s : target->Pending) queued += s.Data.size();
  // Both limits apply: eight signals of 32 KiB fill the 256 KiB exactly, and a ninth with data is
  // refused although 128 entries are far off.
  if (target->Pending.size() >= kPendingSignals || queued + in.Data.size() > kPendingSignalBytes)
    return {409, "Fila de conexão cheia."};
  target->Pending.push_back(Signal{tabKey, in.Type, in.Data});
  return {0, ""};
}

void Service::mediaToken(http::Response& w, const std::string& roomKey, Room& room, const Caller& caller,
                         Member& tab, const Input& in) {
  if (!sharedMedia() || tab.Call.empty()) {
    http::jsonFail(w, 409, "Entre numa chamada compartilhada primeiro.");
    return;
  }
  tab.Profile.Adult = in.Profile.Adult;
  const bool locked = micLocked(room, tab.Call, caller.accountID);
  // The media key is built from the call's name and version, and manage() replaces the version
  // when access changes, so later tokens are issued for a new key. A call without an entry, such
  // as the first call of a new room, uses an empty version.
  auto version = room.CallVersions.find(tab.Call);
  const std::string key =
      media::callKey(tab.Call, version == room.CallVersions.end() ? std::string_view() : version->second);
  std::string url, token;
  // Starts as an error, so having neither a bridge nor a media server ends in the 500 below. The
  // bridge goes first and supplies the URL itself.
  base::Status st = base::Status::Error("no media server");
  if (mediaBridge_) {
    st = mediaBridge_->issue(roomKey, key, caller.accountID, locked, tab.Profile, url, token);
  } else if (media) {
    url = media->URL;
    st = media->issue(roomKey, key, caller.accountID, locked, tab.Profile.Name, tab.Profile.Adult, token);
  }
  if (!st.ok()) {
    http::jsonFail(w, 500, "Não foi possível iniciar a mídia.");
    return;
  }
  std::string out;
  base::JSONWriter j(out);
  {
    auto o = j.object();
    j.key("url").string(url);
    j.key("token").string(token);
  }
  answerJSON(w, out);
}

void Service::callRoster(const http::Request& req, http::Response& w) {
  http::jsonHeaders(w);
  accounts::identity id = accounts->identify(req);
  base::MutexLock lock(mu_);
  awaitRoom(req.query("room"));
  auto it = rooms_.find(req.query("room"));
  if (it == rooms_.end() || id.accountID.empty() || it->second.roleOf(id.accountID).empty()) {
    http::jsonFail(w, 404, "Servidor indisponível.");
    return;
  }
  const Room& room = it->second;
  auto people = room.callPeople(id.accountID);
  // Keyed by account, so someone present in two calls is listed once. An account no longer in
  // room.Users gets an empty RoomUser.
  std::map<std::string, RoomUser> users;
  for (const auto& [call, ids] : people) {
    for (const auto& a : ids) {
      auto u = room.Users.find(a);
      users[a] = u == room.Users.end() ? RoomUser{} : u->second;
    }
  }
  auto avatars = accounts->memberAvatars(users);

  std::string out;
  base::JSONWriter j(out);
  {
    // The inner block closes "avatars" before "people" starts; `u` is declared after `o` and so
    // ends first, which closes "users" before the outer object.
    auto o = j.object();
    {
      auto a = j.key("avatars").object();
      for (const auto& [account, url] : avatars) j.key(account).string(url);
    }
    writeStringLists(j.key("people"), people);
    auto u = j.key("users").object();
    for (const auto& [account, user] : users) writeRoomUser(j.key(account), user);
  }
  answerJSON(w, out);
}

}  // namespace rooms
