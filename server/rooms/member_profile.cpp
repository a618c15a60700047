// Another member's profile as seen from inside a shared room.
#include "base/json.h"
#include "server/accounts/account_store.h"
#include "server/rooms/answer.h"
#include "server/rooms/service.h"

namespace rooms {

void Service::memberProfile(const http::Request& req, http::Response& w) {
  http::jsonHeaders(w);
  accounts::identity id = accounts->identify(req);
  const std::string target = req.pathValue("id");
  // A copy, because the name and role are used after the lock is released, when an iterator into
  // Users could be stale.
  std::optional<RoomUser> user;
  {
    base::MutexLock lock(mu_);
    awaitRoom(req.query("room"));
    auto it = rooms_.find(req.query("room"));
    // The asker must be a user of the same room as the target; an empty account ID never
    // qualifies.
    if (it != rooms_.end() && !id.accountID.empty() && it->second.Users.count(id.accountID)) {
      auto u = it->second.Users.find(target);
      if (u != it->second.Users.end()) user = u->second;
    }
  }
  // Unknown room, outside asker, unknown target and empty role all get the same 404.
  if (!user || user->Role.empty()) {
    http::jsonFail(w, 404, "Perfil indisponível nesse servidor.");
    return;
  }
  answerJSON(w, base::toJSON(accounts->memberProfile(target, user->Name)));
}

}  // namespace rooms
