// Moderation: actions on a person inside a call, and on their membership of the room.
#include <set>

#include "base/clock.h"
#include "server/media/media_server.h"
#include "server/rooms/frame.h"

namespace rooms {

namespace {

// The key depends on the call's version as well as its name, with an empty version when none is
// recorded.
std::string keyOfCall(const Room& room, const std::string& call) {
  auto v = room.CallVersions.find(call);
  return media::callKey(call, v == room.CallVersions.end() ? std::string_view() : std::string_view(v->second));
}

}  // namespace

// Checks rights, then the call, then the target's tabs, and changes the room only after the media
// server has agreed. Nothing is saved, since CallMutes and Members are live state that the rooms
// file leaves out.
Outcome Service::moderate(const std::string& roomKey, Room& room, const std::string& actorID,
                          const std::string& actorRole, const Input& in) {
  const int actorRank = roleRank(actorRole);
  const Outcome notAllowed{403, "Seu cargo não permite moderar essa pessoa."};
  auto target = room.Users.find(in.Target);
  if (actorRank < roleRank("moderator") || target == room.Users.end() || in.Target == actorID) return notAllowed;
  // Equal ranks are refused too: a moderator (2) cannot act on another moderator, while an owner
  // (4) can act on an admin (3).
  if (roleRank(target->second.Role) >= actorRank) return notAllowed;
  if (in.Call.empty() || !room.hasCall(in.Call) || !room.callAccess(in.Call, actorRole))
    return {404, "Chamada indisponível."};
  // These pointers lead into room.Members and hold as long as no listed tab is erased before the
  // loops below.
  std::vector<Member*> tabs;
  for (auto& [key, m] : room.Members)
    if (m.AccountID == in.Target && m.Call == in.Call) tabs.push_back(&m);
  if (tabs.empty()) return {404, "A pessoa já saiu dessa chamada."};
  const std::string& action = in.Action;
  if (action == "moveCall") {
    if (in.Destination == in.Call || !room.hasCall(in.Destination) || !room.callAccess(in.Destination, actorRole) ||
        !room.callAccess(in.Destination, target->second.Role))
      return {403, "Você e a outra pessoa precisam ter acesso ao canal de destino."};
    if (!sharedMedia()) {
      size_t there = 0;
      for (const auto& [key, m] : room.Members)
        if (m.Call == in.Destination) ++there;
      // All of the person's tabs move together, so they count together: with one place left, one
      // tab may move but two get 409.
      if (there + tabs.size() > kTabsPerCall) return {409, "Esta chamada já atingiu o limite de participantes."};
    }
  }
  if (sharedMedia()) {
    // For the media server a move is a disconnect from the old call; the new call is recorded only
    // on the tabs.
    const std::string mediaAction = action == "moveCall" ? "disconnectCall" : action;
    base::Status st = mediaBridge_ ? mediaBridge_->moderate(roomKey, keyOfCall(room, in.Call), in.Target, mediaAction)
                                  : base::Status::Error("media server not wired");
    // Returning before any change keeps the room in step with the media server; a missing bridge
    // counts as a refusal.
    if (!st.ok()) return {502, "O servidor de voz não confirmou a moderação. Tente novamente."};
  }
  if (action == "muteCall") {
    room.CallMutes[in.Call][in.Target] = true;
  } else if (action == "unmuteCall") {
    auto it = room.CallMutes.find(in.Call);
    if (it != room.CallMutes.end()) {
      it->second.erase(in.Target);
      // Dropping the emptied inner map keeps calls without mutes out of CallMutes.
      if (it->second.empty()) room.CallMutes.erase(it);
    }
  } else if (action == "moveCall") {
    for (Member* m : tabs) {
      m->Call = in.Destination;
      // Signals queued for the old call must not be delivered in the new one.
      m->Pending.clear();
      m->MovedCall = in.Destination;
      m->RemovedCall.clear();
    }
  } else {  // disconnectCall
    for (Member* m : tabs) {
      // Call has to be copied before it is cleared, or the tab would lose which call it was
      // removed from.
      m->RemovedCall = m->Call;
      m->Call.clear();
      m->Pending.clear();
      m->MovedCall.clear();
    }
  }
  return {0, ""};
}

Outcome Service::moderateMembership(const std::string& roomKey, Room& room, const std::string& actorID,
                                    const std::string& actorRole, const Input& in) {
  const std::string& action = in.Action;
  const bool unban = action == "unbanMember";
  // A banned person is no longer in Users, so unbanning takes the rank from the role kept in the
  // ban: someone banned as admin (3) needs an owner (4).
  const auto& records = unban ? room.Bans : room.Users;
  auto record = records.find(in.Target);
  const std::string required = (action == "banMember" || unban) ? "admin" : "moderator";
  const int actorRank = roleRank(actorRole);
  const Outcome notAllowed{403, "Seu cargo não permite essa ação."};
  if (record == records.end() || in.Target == actorID || actorRank < roleRank(required)) return notAllowed;
  if (roleRank(record->second.Role) >= actorRank) return notAllowed;
  if (action == "timeoutMember" && in.Minutes != 5 && in.Minutes != 15 && in.Minutes != 60)
    return {400, "Escolha uma duração válida."};
  const bool removing = action == "kickMember" || action == "banMember";
  if (sharedMedia() && (removing || action == "timeoutMember")) {
    // A set, so two tabs in the same call cause one request.
    std::set<std::string> calls;
    for (const auto& [key, m] : room.Members)
      if (m.AccountID == in.Target && !m.Call.empty()) calls.insert(m.Call);
    for (const auto& call : calls) {
      base::Status st = mediaBridge_ ? mediaBridge_->moderate(roomKey, keyOfCall(room, call), in.Target, "disconnectCall")
                                    : base::Status::Error("media server not wired");
      if (!st.ok()) return {502, "O servidor de voz não confirmou a remoção."};
    }
  }

  // Copied because erasing from Users below invalidates `record`, and a ban stores this name and
  // role.
  const RoomUser targetRecord = record->second;
  // The maps are changed first and saved afterwards, so these copies are what restores them if
  // saving fails.
  auto oldUsers = room.Users;
  auto oldBans = room.Bans;
  auto oldExpelled = room.Expelled;
  auto oldTimeouts = room.Timeouts;
  if (removing) {
    room.Users.erase(in.Target);
    room.Timeouts.erase(in.Target);
    room.Expelled[in.Target] = true;
    if (action == "banMember") room.Bans[in.Target] = targetRecord;
  } else if (unban) {
    room.Bans.erase(in.Target);
  } else if (action == "timeoutMember") {
    // A new timeout replaces the old one. At second 1000, 15 minutes give 1000 + 900 = 1900.
    room.Timeouts[in.Target] = base::unixSeconds(clock.now()) + in.Minutes * 60;
  } else {  // clearTimeoutMember
    room.Timeouts.erase(in.Target);
  }
  if (!save(roomKey).ok()) {
    room.Users = std::move(oldUsers);
    room.Bans = std::move(oldBans);
    room.Expelled = std::move(oldExpelled);
    room.Timeouts = std::move(oldTimeouts);
    return {500, "Não foi possível salvar a moderação."};
  }
  // Live tabs are touched only after a successful save, because the restore above does not cover
  // Members.
  if (removing) {
    std::erase_if(room.Members, [&](const auto& kv) { return kv.second.AccountID == in.Target; });
  } else if (action == "timeoutMember") {
    for (auto& [key, m] : room.Members) {
      if (m.AccountID != in.Target) continue;
      // A timeout keeps the tab in the room but takes it out of its call; a tab in no call just
      // gets an empty RemovedCall.
      m.RemovedCall = m.Call;
      m.Call.clear();
      m.MovedCall.clear();
      m.Pending.clear();
    }
  }
  return {0, ""};
}

}  // namespace rooms
