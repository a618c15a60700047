#pragma once
// What the /api frame knows about the caller once it has identified them.
#include <string>

#include "server/rooms/service.h"

namespace rooms {

struct Service::Caller {
  std::string accountID;
  std::string digest;  // login session digest
  std::string tabKey;  // X-Tarvelo-Session as sent
  std::string role;    // role in the room, once the room is known
};

// `list` followed by `m`, keeping only the newest 100 messages (a new list).
std::vector<Message> appendKept(const std::vector<Message>& list, Message m);

// A room's serverSummary as JSON: name, description, color, icon and cover URLs.
void appendServerSummary(std::string& out, const std::string& roomKey, const Room& room);

}  // namespace rooms
