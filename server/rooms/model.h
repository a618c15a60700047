#pragma once
// The rooms service's data: rooms, their users, calls, text channels and live tabs,
// the role ranks and call access, and the rooms file format.
//
// Collections that the file does not leave out when empty are written as null when
// empty; they read back as empty, so a file round trip is stable.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "base/json_writer.h"
#include "base/status.h"
#include "server/bots/installation.h"
#include "server/profiles/profile.h"

namespace rooms {

using Profile = profiles::Profile;
using artwork = profiles::artwork;

// Role ranks: "member" 1, "moderator" 2, "admin" 3, "owner" 4, anything else 0.
int roleRank(std::string_view role);

struct RoomUser {
  std::string Name;  // display name, never empty
  std::string Role;
  bool operator==(const RoomUser&) const = default;
};

struct serverDetails {
  std::string Description;
  std::string Color;
  artwork Artwork;
  std::string Version;  // artwork version, part of the picture URLs
};

struct textChannelInfo {
  std::string ID;
  std::string Name;
};

struct Message {
  bool Bot = false;
  std::string ID;
  rooms::Profile Profile;  // "adult" always false
  std::string Text;
  int64_t Time = 0;  // Unix milliseconds
  std::string AuthorID;
};

struct TextChannel : textChannelInfo {
  std::vector<Message> Messages;  // oldest first, at most 100
};

struct Signal {
  std::string From;  // sender's tab key while queued
  std::string Type;
  std::string Data = "null";  // compact JSON text, relayed untouched
};

// One live browser tab in a room; never written to a file.
struct Member {
  std::string RemovedCall;
  std::string MovedCall;
  std::string AccountID;
  std::string SessionKey;  // login session digest the tab was opened under
  rooms::Profile Profile;
  std::string Call;
  base::TimePoint Seen{};
  std::vector<Signal> Pending;  // at most 128
  std::string PublicID;  // publicID of the tab key, computed once when the tab joins
};

struct Presence {
  std::string Mode;
  bool Away = false;
};

struct presenceTab {
  std::string Mode;
  bool Away = false;
  base::TimePoint Seen{};
};

struct callState {
  std::string Call;
  bool Muted = false;
};

struct publicMember {
  bool MicLocked = false;
  std::string ID;
  std::string AccountID;
  rooms::Profile Profile;
  std::string Call;
};

struct serverSummary {
  std::string Name;
  std::string Description;
  std::string Color;
  std::string Icon;
  std::string Cover;
};

using botInstallation = bots::botInstallation;

struct Room {
  std::map<std::string, std::shared_ptr<botInstallation>> Bots;
  std::map<std::string, std::map<std::string, bool>> CallMutes;  // not written
  std::map<std::string, RoomUser> Bans;
  std::map<std::string, bool> Expelled;
  std::map<std::string, int64_t> Timeouts;  // Unix seconds
  std::map<std::string, RoomUser> Users;
  std::map<std::string, std::string> PrivateCalls;  // call name -> required role
  std::map<std::string, std::string> CallVersions;
  std::string Name;
  serverDetails Details;
  std::vector<TextChannel> Channels;
  std::vector<std::string> Calls;
  std::vector<Message> Messages;
  std::map<std::string, Member> Members;  // tab key -> live tab; not written

  // Whether Calls holds exactly `name`.
  bool hasCall(std::string_view name) const;
  // Call access: open call, or role "owner", or rank at least the call's required role.
  bool callAccess(std::string_view call, std::string_view role) const;
  // The role of `accountID` in Users ("" when not a user).
  const std::string& roleOf(const std::string& accountID) const;
  // The calls the account may enter, in room order; `privateOut` (when given) receives
  // the required role of each of those calls that has one.
  std::vector<std::string> visibleCalls(const std::string& accountID,
                                        std::map<std::string, std::string>* privateOut = nullptr) const;
  // Call name -> sorted account IDs (each once) of the tabs in calls that both the account
  // and the tab's account may access. Calls without such a tab are absent.
  std::map<std::string, std::vector<std::string>> callPeople(const std::string& accountID) const;
  // The message list of a text channel ("" is the room's own list); nullptr when unknown.
  std::vector<Message>* messageList(std::string_view channel);
  const std::vector<Message>* messageList(std::string_view channel) const;
};

using Rooms = std::map<std::string, Room>;

// The body of every /api request.
struct Input {
  rooms::Presence Presence;
  std::string Action;
  std::string Room;
  std::string Name;
  std::string Call;
  std::string To;
  std::string Type;
  std::string Text;
  rooms::Profile Profile;
  std::string Target;
  std::string Role;
  std::string Color;
  std::string Channel;
  std::string Draft;
  std::string Destination;
  int64_t Minutes = 0;
  bool LiveChat = false;
  std::optional<std::string> Icon;
  std::optional<std::string> Cover;
  std::string Data = "null";  // compact JSON text of "data"
  // Not read from the body: "icon" and "cover" decoded and checked by the frame before
  // it takes the lock (serverSettings only).
  profiles::checkedArtwork Pictures;
};

// Decodes an /api body (first JSON value of at most `cap` bytes). False when it is not
// JSON or does not fit the field types.
bool decodeInput(std::string_view body, size_t cap, Input& out);

// ---- JSON writing (compact, sorted map keys, record keys in field order) ----

void writeMessage(base::JSONWriter& w, const Message& m);
// A message list; empty lists are written as null.
void writeMessages(base::JSONWriter& w, const std::vector<Message>& list);
void writeRoomUser(base::JSONWriter& w, const RoomUser& u);
void writeRoom(base::JSONWriter& w, const Room& room);

// The whole rooms file (written to `w`, or returned).
void writeRooms(base::JSONWriter& w, const Rooms& rooms);
std::string encodeRooms(const Rooms& rooms);
// Reads a rooms file. Fails on anything but a JSON object of rooms (null included);
// rooms written as null are skipped.
base::Status decodeRooms(std::string_view bytes, Rooms& out);
// One room as the rooms file holds it (a journal record's value).
base::Status decodeRoom(const boost::json::value& v, Room& out);

}  // namespace rooms
