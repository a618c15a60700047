#pragma once
// What the /api frame knows about the caller once it has identified them.
#include <string>

#include "server/rooms/service.h"

namespace rooms {

// Tabs one peer-to-peer call holds at most.
inline constexpr size_t kTabsPerCall = 4;

struct Service::Caller {
  std::string accountID;
  std::string digest;  // login session digest
  std::string tabKey;  // X-Tarvelo-Session as sent
  std::string role;    // role in the room, once the room is known
};

// Appends `m` to `list` in place, keeping only the newest 100 messages; returns the
// messages it dropped (oldest first), which takeBackAppend needs to undo the append.
std::vector<Message> appendKept(std::vector<Message>& list, Message m);
// Undoes appendKept: removes the appended message and puts the dropped ones back in front.
void takeBackAppend(std::vector<Message>& list, std::vector<Message> dropped);

// A room's serverSummary as JSON: name, description, color, icon and cover URLs.
void writeServerSummary(base::JSONWriter& w, const std::string& roomKey, const Room& room);

}  // namespace rooms
