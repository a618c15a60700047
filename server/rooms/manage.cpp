// Room management: calls, roles, ownership, message removal, server settings and the
// room pictures.
#include "base/random.h"
#include "base/text.h"
#include "server/accounts/account_store.h"
#include "server/rooms/answer.h"
#include "server/rooms/frame.h"

namespace rooms {

namespace {

// Changes a room's calls, roles, ownership, messages and appearance, and serves its pictures.
// manage lets checkManage judge the request before anything is touched, copies what may change,
// edits, saves, and restores the copies if the save fails; dropInaccessibleCalls then takes tabs
// out of calls they may no longer use. customizeServer saves or restores in the same way and sets
// the picture version that serverArtwork, a separate request with its own locking, compares with
// the one in the path.
constexpr size_t kMaxCalls = 20;

// Checks of each manage action, in order; {0, ""} when the action may go ahead.
Outcome checkManage(const Room& room, const std::string& actorID, int actorRank, const std::string& actorRole,
                    const Input& in, const RoomUser* target, std::string& newCallName) {
  // The room is const here, so a refusal leaves nothing to undo. newCallName is filled for newCall
  // alone.
  const std::string& a = in.Action;
  if (a == "setRole") {
    const Outcome no{403, "Seu cargo não permite essa alteração."};
    if (actorRank < roleRank("admin") || !target || in.Target == actorID) return no;
    // Both the target's present role and the new one must rank below the actor's. An admin can
    // therefore neither change another admin nor appoint one, and an owner cannot name a second
    // owner this way; that takes "transfer".
    if (roleRank(target->Role) >= actorRank) return no;
    if (roleRank(in.Role) == 0) return no;
    if (roleRank(in.Role) >= actorRank) return no;
    return {0, ""};
  }
  if (a == "transfer") {
    if (actorRole != "owner" || !target || in.Target == actorID)
      return {403, "Só o dono pode transferir a propriedade."};
    return {0, ""};
  }
  if (a == "newCall" || a == "editCall" || a == "deleteCall") {
    if (actorRank < roleRank("admin")) return {403, "Seu cargo não pode gerenciar chamadas."};
    // As in callAction, a call the actor may not enter is answered as if it did not exist.
    if (a != "newCall" && (!room.hasCall(in.Call) || !room.callAccess(in.Call, actorRole)))
      return {404, "Chamada indisponível."};
    const Outcome badRole{400, "Selecione um nível de acesso permitido."};
    // An empty role means a call without restriction; "member" is not accepted in its place.
    if (!(in.Role.empty() || in.Role == "moderator" || in.Role == "admin" || in.Role == "owner")) return badRole;
    // Equal rank is allowed here, unlike in setRole: an admin may restrict a call to admins but
    // not to the owner, which would shut the admin out.
    if (roleRank(in.Role) > actorRank) return badRole;
    if (a == "newCall") {
      newCallName = base::trimCut(in.Name, 40);
      if (newCallName.empty() || room.Calls.size() >= kMaxCalls)
        return {400, "Nome obrigatório ou limite de chamadas atingido."};
      // Calls have no id; their name is the key in PrivateCalls and CallVersions, so it has to be
      // unique. The comparison ignores letter case.
      for (const auto& c : room.Calls)
        if (base::equalFold(c, newCallName)) return {409, "Já existe uma chamada com esse nome."};
    }
    return {0, ""};
  }
  if (a == "removeMessage") {
    if (actorRank < roleRank("moderator")) return {403, "Seu cargo não pode remover mensagens."};
    if (!room.messageList(in.Channel)) return {404, "Canal indisponível."};
    return {0, ""};
  }
  return {400, "Ação desconhecida."};
}

void renewPrivateVersions(Room& room) {
  // A role change alters who may enter the restricted calls. A new version makes mediaToken use a
  // new key for them, while open calls keep theirs.
  for (const auto& [call, role] : room.PrivateCalls) room.CallVersions[call] = base::secret();
}

}  // namespace

Outcome Service::manage(Room& room, const std::string& actorID, const std::string& actorRole, Input in) {
  const int actorRank = roleRank(actorRole);
  auto targetIt = room.Users.find(in.Target);
  const RoomUser* target = targetIt == room.Users.end() ? nullptr : &targetIt->second;
  std::string newCallName;
  if (Outcome c = checkManage(room, actorID, actorRank, actorRole, in, target, newCallName); c.first) return c;

  // Kept for undoing.
  const std::vector<std::string> oldCalls = room.Calls;
  const std::map<std::string, std::string> oldPrivate = room.PrivateCalls;
  const std::map<std::string, std::string> oldVersions = room.CallVersions;
  std::vector<Message>* list = in.Action == "removeMessage" ? room.messageList(in.Channel) : nullptr;
  // The message list is copied just for removeMessage; the other actions leave it alone.
  std::vector<Message> oldList = list ? *list : std::vector<Message>{};
  // Tested with count first, as operator[] alone would add a missing actor to the room.
  const std::optional<RoomUser> oldActor =
      room.Users.count(actorID) ? std::optional<RoomUser>(room.Users[actorID]) : std::nullopt;
  // A copy, because `target` points into room.Users and the edits below overwrite that entry.
  const std::optional<RoomUser> oldTarget = target ? std::optional<RoomUser>(*target) : std::nullopt;

  const std::string& a = in.Action;
  if (a == "newCall") {
    room.Calls.push_back(newCallName);
    if (!in.Role.empty()) room.PrivateCalls[newCallName] = in.Role;
    // A fresh version keeps a call that was deleted and made again under the same name from
    // getting its former media key.
    room.CallVersions[newCallName] = base::secret();
  } else if (a == "editCall") {
    if (!in.Role.empty())
      room.PrivateCalls[in.Call] = in.Role;
    else
      room.PrivateCalls.erase(in.Call);
    room.CallVersions[in.Call] = base::secret();
  } else if (a == "deleteCall") {
    std::vector<std::string> calls;
    for (const auto& c : room.Calls)
      if (c != in.Call) calls.push_back(c);
    room.Calls = std::move(calls);
    room.PrivateCalls.erase(in.Call);
    room.CallVersions.erase(in.Call);
  } else if (a == "setRole") {
    // oldTarget has a value here and in "transfer", since checkManage refuses both without a
    // target.
    room.Users[in.Target] = RoomUser{oldTarget->Name, in.Role};
    renewPrivateVersions(room);
  } else if (a == "transfer") {
    // Both roles change before the single save, so no state with two owners or none is written.
    // The former owner stays on as admin.
    room.Users[actorID] = RoomUser{oldActor ? oldActor->Name : std::string(), "admin"};
    room.Users[in.Target] = RoomUser{oldTarget->Name, "owner"};
    renewPrivateVersions(room);
  } else if (a == "removeMessage") {
    std::vector<Message> kept;
    // An id that matches no message removes nothing, and the action still succeeds.
    for (const auto& m : *list)
      if (m.ID != in.Target) kept.push_back(m);
    *list = std::move(kept);
  }

  if (!save(room).ok()) {
    room.Calls = oldCalls;
    room.PrivateCalls = oldPrivate;
    room.CallVersions = oldVersions;
    if (list) *list = std::move(oldList);
    if (oldActor) room.Users[actorID] = *oldActor;
    if (oldTarget) room.Users[in.Target] = *oldTarget;
    return {500, "Não foi possível salvar a alteração."};
  }
  // Done after the save because the mutes are not among the copies kept for undoing.
  if (a == "deleteCall") room.CallMutes.erase(in.Call);
  dropInaccessibleCalls(room);
  return {0, ""};
}

void Service::dropInaccessibleCalls(Room& room) {
  for (auto& [key, m] : room.Members) {
    if (m.Call.empty()) continue;
    // Uses each account's current role, so this has to run after the role changes. roomAction
    // makes the same test for a single tab on its next request.
    if (room.hasCall(m.Call) && room.callAccess(m.Call, room.roleOf(m.AccountID))) continue;
    m.Call.clear();
    m.Pending.clear();
  }
}

Outcome Service::customizeServer(Room& room, const std::string& actorRole, const Input& in) {
  if (roleRank(actorRole) < roleRank("admin"))
    return {403, "Só administradores e o dono podem personalizar o servidor."};
  std::string name = base::trimCut(in.Name, 45);
  if (name.empty()) return {400, "Informe um nome para o servidor."};
  // api() decoded the pictures before taking the lock; here only the verdict is read, after the
  // role and name checks.
  if (!in.Pictures.ok) return {400, "Imagem inválida ou grande demais."};
  serverDetails details;
  details.Description = base::trimCut(in.Text, 220);
  details.Color = profiles::colorOrDefault(in.Color);
  details.Artwork = profiles::applyPictures(room.Details.Artwork, in.Pictures);
  // Changes only when the request carries an icon or a cover. serverArtwork demands the current
  // version, so old picture addresses stop working then, while an edit of name or colour leaves
  // them valid.
  details.Version = (in.Icon || in.Cover) ? base::secret() : room.Details.Version;

  std::string oldName = std::exchange(room.Name, std::move(name));
  serverDetails oldDetails = std::exchange(room.Details, std::move(details));
  if (!save(room).ok()) {
    room.Name = std::move(oldName);
    room.Details = std::move(oldDetails);
    return {500, "Não foi possível salvar o servidor."};
  }
  return {0, ""};
}

void Service::serverArtwork(const http::Request& req, http::Response& w) {
  accounts::identity id = accounts->identify(req);
  std::string bytes;  // copied under the lock; pictures are small by rule
  {
    base::MutexLock lock(mu_);
    awaitRoom(req.pathValue("id"));
    auto it = rooms_.find(req.pathValue("id"));
    // An unknown room, a missing account, an outdated version, a non-member or an unknown kind all
    // leave `bytes` empty, so the caller is not told which one it was.
    if (it != rooms_.end() && !id.accountID.empty() && req.pathValue("version") == it->second.Details.Version &&
        it->second.Users.count(id.accountID)) {
      const std::string kind = req.pathValue("kind");
      if (kind == "icon")
        bytes = it->second.Details.Artwork.Icon;
      else if (kind == "cover")
        bytes = it->second.Details.Artwork.Cover;
    }
  }
  // Runs after the lock's block has ended, so sending a picture does not hold up other requests.
  profiles::serveArtwork(w, bytes);
}

}  // namespace rooms
