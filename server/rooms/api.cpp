// The /api frame: checks, tab binding, membership actions and dispatch.
#include "base/codec.h"
#include "base/random.h"
#include "base/text.h"
#include "server/accounts/account_store.h"
#include "server/metrics/metrics.h"
#include "server/rooms/answer.h"
#include "server/rooms/frame.h"

namespace rooms {

namespace {

// Checks a POST to /api, then carries it out under the service lock. Service::api validates the
// request, identifies the account and answers the actions that concern no single room; the rest
// goes to roomAction, which finds the room, admits the account, binds the browser tab to a Member
// record and dispatches by action name. The handlers rely on that order: when they run, the
// account is in room.Users, the tab belongs to this account and login session, and caller.role is
// set. "create" and "join" are rewritten to "poll", so their success answer is a poll answer.
constexpr size_t kMaxRooms = 500;
constexpr size_t kMaxTabs = 30;

void fail(http::Response& w, int status, std::string_view message) { http::jsonFail(w, status, message); }

// These names go to manage(), and checkManage has to know them too: one added only here would be
// answered there with 400.
bool isCallManagement(const std::string& a) {
  return a == "removeMessage" || a == "newCall" || a == "editCall" || a == "deleteCall" || a == "setRole" ||
         a == "transfer";
}
bool isCallModeration(const std::string& a) {
  return a == "muteCall" || a == "unmuteCall" || a == "moveCall" || a == "disconnectCall";
}
bool isMembershipModeration(const std::string& a) {
  return a == "kickMember" || a == "banMember" || a == "unbanMember" || a == "timeoutMember" ||
         a == "clearTimeoutMember";
}

}  // namespace

void Service::api(const http::Request& req, http::Response& w) {
  http::jsonHeaders(w);
  // A prefix test, so "application/json; charset=utf-8" passes as well.
  if (req.method != "POST" || !req.header("Content-Type").starts_with("application/json")) {
    fail(w, 405, "Use POST com JSON.");
    return;
  }
  Input in;
  if (!decodeInput(req.body, kApiBodyCap, in)) {
    fail(w, 400, "Dados inválidos.");
    return;
  }
  Caller caller;
  {
    accounts::identity id = accounts->identify(req);
    caller.accountID = std::move(id.accountID);
    caller.digest = std::move(id.digest);
  }
  if (caller.accountID.empty()) {
    fail(w, 401, "Entre na sua conta para continuar.");
    return;
  }
  caller.tabKey = req.header("X-Tarvelo-Session");
  // The client picks this key. It indexes room.Members, and roomAction ties it to an account and a
  // login session.
  if (!base::isHex(caller.tabKey, 32)) {
    fail(w, 400, "Sessão inválida.");
    return;
  }

  // Pictures are decoded before the lock; the verdict comes at its place among the checks.
  if (in.Action == "serverSettings") in.Pictures = profiles::checkPictures(in.Icon, in.Cover);

  // Held until api returns, so it also covers roomAction and the saves made there.
  base::MutexLock lock(mu_);
  const base::TimePoint now = clock.now();
  runSweep(now);
  if (in.Action == "presence" || in.Action == "poll")
    reportPresence(caller.accountID, caller.tabKey, in.Presence, now);

  if (in.Action == "presence") {
    answerEmpty(w);
    return;
  }
  if (in.Action == "offline") {
    clearPresence(caller.accountID, caller.tabKey);
    // The tab leaves each room it is in, but only where its entry belongs to this account, so
    // sending another account's tab key removes nothing. Erasing changes room.Members, not the set
    // of rooms being walked.
    forEachRoom([&](const std::string&, Room& room) {
      auto it = room.Members.find(caller.tabKey);
      if (it != room.Members.end() && it->second.AccountID == caller.accountID) room.Members.erase(it);
    });
    answerEmpty(w);
    return;
  }
  if (in.Action == "servers") {
    std::string out;
    base::JSONWriter j(out);
    {
      // The block ends the object guard before `out` is sent, so the closing brace is in the text.
      auto o = j.object();
      forEachRoom([&](const std::string& key, const Room& room) {
        if (room.Users.count(caller.accountID)) writeServerSummary(j.key(key), key, room);
      });
    }
    answerJSON(w, out);
    return;
  }
  if (in.Action == "create") {
    std::string name = base::trimCut(in.Name, 45);
    if (name.empty() || rooms_.size() >= kMaxRooms) {
      fail(w, 400, "Nome obrigatório ou limite de servidores atingido.");
      return;
    }
    // The key doubles as the invitation to the room, so it has to be unguessable.
    std::string key = base::secret();
    Room room;
    room.Name = std::move(name);
    room.Calls = {"Geral"};
    room.Users[caller.accountID] = RoomUser{profiles::displayName(in.Profile.Name), "owner"};
    rooms_.emplace(key, std::move(room));
    // The room is already in rooms_ at this point; a failed save takes it out again so that memory
    // holds no unsaved room.
    if (!save(key).ok()) {
      rooms_.erase(key);
      fail(w, 500, "Não foi possível salvar.");
      return;
    }
    // Continues as a poll of the new room: roomAction finds the creator registered as owner, adds
    // the tab and writes the answer.
    in.Room = key;
    in.Action = "poll";
  }
  roomAction(w, caller, in, now);
}

// Steps from the room look-up on, with the service lock held.
void Service::roomAction(http::Response& w, const Caller& who, Input& in, base::TimePoint now) {
  awaitRoom(in.Room);
  auto roomIt = rooms_.find(in.Room);
  if (roomIt == rooms_.end()) {
    fail(w, 404, "Servidor ou convite inválido.");
    return;
  }
  const std::string& roomKey = roomIt->first;
  Room& room = roomIt->second;
  const std::string& accountID = who.accountID;

  // A ban refuses every action, "join" included. An expelled mark refuses all but "join", so an
  // expelled account can come back by joining again; an entry holding false refuses nothing.
  auto expelled = room.Expelled.find(accountID);
  const bool isExpelled = expelled != room.Expelled.end() && expelled->second;
  if (room.Bans.count(accountID) || (isExpelled && in.Action != "join")) {
    // Written by hand because fail() takes just a status and a message, while this answer also
    // carries a "code".
    w.writeHeader(403);
    std::string out;
    base::JSONWriter j(out);
    {
      auto o = j.object();
      j.key("code").string("removed");
      j.key("error").string("Você não tem acesso a esse servidor.");
    }
    out += '\n';
    w.write(out);
    return;
  }
  // Remembered before the rename, since the membership check below must still tell a join from a
  // plain poll.
  const bool joining = in.Action == "join";
  if (joining) in.Action = "poll";

  if (!room.Users.count(accountID)) {
    if (!joining) {
      fail(w, 403, "Entre nesse servidor primeiro.");
      return;
    }
    // Stays empty when there was no mark, so undoing a failed save restores the former value but
    // adds no entry that was not there.
    std::optional<bool> oldMark;
    if (expelled != room.Expelled.end()) {
      oldMark = expelled->second;
      room.Expelled.erase(expelled);
    }
    room.Users[accountID] = RoomUser{profiles::displayName(in.Profile.Name), "member"};
    if (!save(roomKey).ok()) {
      room.Users.erase(accountID);
      if (oldMark) room.Expelled[accountID] = *oldMark;
      fail(w, 500, "Não foi possível salvar sua entrada.");
      return;
    }
  }

  // The role is read after a possible join, so a new account gets "member" here.
  Caller caller = who;
  caller.role = room.Users[accountID].Role;

  auto tabIt = room.Members.find(caller.tabKey);
  if (tabIt == room.Members.end()) {
    // Only a poll creates the tab's entry; a client has to poll, join or create before it sends
    // anything else.
    if (in.Action != "poll") {
      fail(w, 403, "Entre no servidor primeiro.");
      return;
    }
    // Without shared media, a room with 30 tabs refuses the 31st.
    if (!sharedMedia() && room.Members.size() >= kMaxTabs) {
      fail(w, 409, "Servidor cheio.");
      return;
    }
    Member m;
    m.AccountID = accountID;
    m.SessionKey = caller.digest;
    m.Seen = now;
    // Derived from the tab key, so a tab that was dropped and polls again gets the same id, which
    // signalAction matches against in.To.
    m.PublicID = base::publicID(caller.tabKey);
    tabIt = room.Members.emplace(caller.tabKey, std::move(m)).first;
  }
  Member& tab = tabIt->second;
  // An entry stays bound to the login session that made it: the same account under a new login is
  // refused while the old entry exists.
  if (tab.AccountID != accountID || tab.SessionKey != caller.digest) {
    fail(w, 403, "Sessão inválida.");
    return;
  }
  tab.Seen = now;
  // The role or the call's access level may have changed since the tab entered, so access is
  // tested again on each request. Queued signals belong to that call and go with it.
  if (!tab.Call.empty() && !room.callAccess(tab.Call, caller.role)) {
    tab.Call.clear();
    tab.Pending.clear();
  }

  const std::string& action = in.Action;
  if (action == "poll") {
    std::string name = profiles::displayName(in.Profile.Name);
    RoomUser& user = room.Users[accountID];
    // An unchanged name costs no save.
    if (user.Name != name) {
      std::string old = std::exchange(user.Name, name);
      if (!save(roomKey).ok()) {
        room.Users[accountID].Name = std::move(old);
        fail(w, 500, "Não foi possível salvar o nome.");
        return;
      }
    }
    tab.Profile.Name = name;
    tab.Profile.Bio = base::trimCut(in.Profile.Bio, 120);
    tab.Profile.Color = base::trimCut(in.Profile.Color, 7);
    tab.Profile.Adult = in.Profile.Adult;
    w.writeHeader(200);
    std::string& body = w.mutableBody();
    pollAnswer(body, roomKey, room, accountID, caller.role, tab, in, now);
    metrics::markPoll();
    body += '\n';
    return;
  }
  if (action == "leave") {
    // The header comes first because `tab` refers into the entry erased on the next line.
    if (!tab.Call.empty()) w.headers().set(kVoiceChanged, roomKey);
    room.Members.erase(tabIt);
    answerEmpty(w);
    return;
  }
  if (action == "call") {
    // callAction writes its own success answer, so only a failure is written here; signalAction
    // writes nothing, which is why its branch below answers both ways.
    Outcome r = callAction(w, roomKey, room, caller, tab, in, now);
    if (r.first) fail(w, r.first, r.second);
    return;
  }
  if (action == "signal") {
    Outcome r = signalAction(room, caller.tabKey, tab, in);
    if (r.first)
      fail(w, r.first, r.second);
    else
      answerEmpty(w);
    return;
  }
  if (action == "mediaToken") {
    mediaToken(w, roomKey, room, caller, tab, in);
    return;
  }
  if (action == "message") {
    messageAction(w, roomKey, room, caller, caller.tabKey, tab, in, now);
    return;
  }
  // An action that matches no branch leaves this value in place and ends as a 400.
  Outcome r{400, "Ação desconhecida."};
  bool voice = false;
  if (isCallManagement(action)) {
    r = manage(room, accountID, caller.role, in);
    if (r.first == 0 && action == "removeMessage") w.headers().set(kChatChanged, roomKey + "/" + in.Channel);
  } else if (action == "newText" || action == "editText" || action == "deleteText") {
    r = manageText(room, caller.role, in);
  } else if (action == "serverSettings") {
    r = customizeServer(room, caller.role, in);
  } else if (isCallModeration(action)) {
    r = moderate(roomKey, room, accountID, caller.role, in);
    voice = true;
  } else if (isMembershipModeration(action)) {
    r = moderateMembership(roomKey, room, accountID, caller.role, in);
    voice = true;
  } else if (action == "listBots" || action == "createBot" || action == "removeBot") {
    manageBots(w, roomKey, room, caller.role, in);
    return;
  }
  if (r.first) {
    fail(w, r.first, r.second);
    return;
  }
  // Reached only on success, as a refused moderation action has returned above without the header.
  if (voice) w.headers().set(kVoiceChanged, roomKey);
  answerEmpty(w);
}

}  // namespace rooms
