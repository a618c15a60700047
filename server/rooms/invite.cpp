// What an invitation leads to, for a browser that is not signed in yet: the room's name.
// The room key is the invitation itself, so knowing it is all this asks.
#include "base/codec.h"
#include "base/json_writer.h"
#include "server/rooms/answer.h"
#include "server/rooms/service.h"

namespace rooms {

void Service::invite(const http::Request& req, http::Response& w) {
  http::jsonHeaders(w);
  const std::string key = req.query("room");
  std::optional<std::string> name;
  if (base::isHex(key, 32)) {
    base::MutexLock lock(mu_);
    awaitRoom(key);
    auto it = rooms_.find(key);
    if (it != rooms_.end()) name = it->second.Name;
  }
  if (!name) {
    http::jsonFail(w, 404, "Servidor ou convite inválido.");
    return;
  }
  std::string out;
  {
    base::JSONWriter json(out);
    auto o = json.object();
    json.key("name").string(*name);
  }
  answerJSON(w, out);
}

}  // namespace rooms
