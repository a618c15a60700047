// What an invitation leads to, for a browser that is not signed in yet: the room's name.
// The room key is the invitation itself, so knowing it is all this asks.
#include "server/rooms/answer.h"
#include "server/rooms/service.h"

namespace rooms {

namespace {

bool roomKeyShape(std::string_view key) {
  if (key.size() != 32) return false;
  for (char c : key)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

void Service::invite(const http::Request& req, http::Response& w) {
  http::jsonHeaders(w);
  const std::string key = req.query("room");
  std::optional<std::string> name;
  if (roomKeyShape(key)) {
    std::lock_guard<std::mutex> lock(mu);
    awaitRoom(key);
    auto it = rooms.find(key);
    if (it != rooms.end()) name = it->second.Name;
  }
  if (!name) {
    http::jsonFail(w, 404, "Servidor ou convite inválido.");
    return;
  }
  std::string out = "{\"name\":";
  appendString(out, *name);
  out += '}';
  answerJSON(w, out);
}

}  // namespace rooms
