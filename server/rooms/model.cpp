/*
 * Holds the access rules of a room and turns rooms and /api bodies into JSON and back. The writers
 * and readers mirror each other key by key, so a renamed or added key has to change on both sides
 * or stored data is lost on the next load. Reading is strict: one value of the wrong type rejects
 * the whole document, while null mostly stands for the default. The file and room decoders fill a
 * local object and move it to the caller only on success.
 */
#include "server/rooms/model.h"

#include <algorithm>
#include <limits>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

#include "base/json.h"
#include "base/json_writer.h"

namespace rooms {

namespace json = boost::json;

// Ranks exist to be compared with each other. An empty or unknown role gets 0, below "member", so
// people who are not users of a room fall under every named requirement.
int roleRank(std::string_view role) {
  if (role == "member") return 1;
  if (role == "moderator") return 2;
  if (role == "admin") return 3;
  if (role == "owner") return 4;
  return 0;
}

bool Room::hasCall(std::string_view name) const {
  for (const auto& c : Calls)
    if (c == name) return true;
  return false;
}

// A call without an entry in PrivateCalls is open, and so is a name that is no call at all;
// callers that take the name from a request must test hasCall as well. Example: a call requiring
// "moderator" (2) admits "admin" (3) and refuses "member" (1).
bool Room::callAccess(std::string_view call, std::string_view role) const {
  auto it = PrivateCalls.find(std::string(call));
  if (it == PrivateCalls.end()) return true;
  if (role == "owner") return true;
  return roleRank(role) >= roleRank(it->second);
}

const std::string& Room::roleOf(const std::string& accountID) const {
  // The result is a reference, so the "not a user" case needs a string that outlives the call. In
  // the other case the reference points into Users and dies with that entry.
  static const std::string none;
  auto it = Users.find(accountID);
  return it == Users.end() ? none : it->second.Role;
}

std::vector<std::string> Room::visibleCalls(const std::string& accountID,
                                           std::map<std::string, std::string>* privateOut) const {
  const std::string& role = roleOf(accountID);
  std::vector<std::string> out;
  for (const auto& c : Calls) {
    if (!callAccess(c, role)) continue;
    out.push_back(c);
    // Entries are added to privateOut without clearing it first. Calls the account may not enter
    // are skipped above, so their required role is not revealed either.
    if (privateOut) {
      auto it = PrivateCalls.find(c);
      if (it != PrivateCalls.end()) (*privateOut)[c] = it->second;
    }
  }
  return out;
}

std::map<std::string, std::vector<std::string>> Room::callPeople(const std::string& accountID) const {
  const std::string& role = roleOf(accountID);
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& [key, m] : Members) {
    // Access is tested for both sides: the viewer must be allowed to see the call, and the tab's
    // account must still be allowed in it, which can change when a role or the call's requirement
    // changes.
    if (m.Call.empty() || !callAccess(m.Call, role) || !callAccess(m.Call, roleOf(m.AccountID))) continue;
    out[m.Call].push_back(m.AccountID);
  }
  for (auto& [call, ids] : out) {
    // Members is ordered by tab key, so one account's tabs need not be adjacent, and std::unique
    // drops only adjacent repeats. Tabs of u2, u1, u2 sort to u1, u2, u2 and end as u1, u2.
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  }
  return out;
}

// The pointer leads into the room itself, so adding or removing channels can invalidate it. If two
// channels share an ID, the first one is used.
std::vector<Message>* Room::messageList(std::string_view channel) {
  if (channel.empty()) return &Messages;
  for (auto& c : Channels)
    if (c.ID == channel) return &c.Messages;
  return nullptr;
}

const std::vector<Message>* Room::messageList(std::string_view channel) const {
  // The other overload only searches, and its result becomes const again on return, so one search
  // serves both.
  return const_cast<Room*>(this)->messageList(channel);
}

// ---- writing ----

namespace {

// A map as an object in key order; an empty map as null.
template <typename V, typename F>
void writeMap(base::JSONWriter& w, const std::map<std::string, V>& m, F&& value) {
  // The caller has already written the key, so a value must follow even for an empty map.
  if (m.empty()) {
    w.null();
    return;
  }
  auto o = w.object();
  // The callback receives the writer just after the key and has to write exactly one value.
  for (const auto& [k, v] : m) value(w.key(k), v);
}

void writeUserMap(base::JSONWriter& w, const std::map<std::string, RoomUser>& m) {
  writeMap(w, m, [](base::JSONWriter& o, const RoomUser& u) { writeRoomUser(o, u); });
}

void writeStringMap(base::JSONWriter& w, const std::map<std::string, std::string>& m) {
  writeMap(w, m, [](base::JSONWriter& o, const std::string& v) { o.string(v); });
}

void writeBot(base::JSONWriter& w, const botInstallation& b) {
  auto o = w.object();
  w.key("ID").string(b.ID);
  w.key("Name").string(b.Name);
  w.key("Channel").string(b.Channel);
  w.key("Read").boolean(b.Read);
  w.key("Digest").string(b.Digest);
}

}  // namespace

// "bot" and "authorId" are left out when false or empty; readMessage then keeps the defaults of a
// new Message, which are the same values.
void writeMessage(base::JSONWriter& w, const Message& m) {
  auto o = w.object();
  if (m.Bot) w.key("bot").boolean(true);
  w.key("id").string(m.ID);
  profiles::writeProfile(w.key("profile"), m.Profile);
  w.key("text").string(m.Text);
  w.key("time").number(m.Time);
  if (!m.AuthorID.empty()) w.key("authorId").string(m.AuthorID);
}

void writeMessages(base::JSONWriter& w, const std::vector<Message>& list) {
  if (list.empty()) {
    w.null();
    return;
  }
  auto a = w.array();
  for (const Message& m : list) writeMessage(w, m);
}

void writeRoomUser(base::JSONWriter& w, const RoomUser& u) {
  auto o = w.object();
  w.key("name").string(u.Name);
  w.key("role").string(u.Role);
}

void writeRoom(base::JSONWriter& w, const Room& r) {
  auto o = w.object();
  // These four maps are left out when empty, whereas the fields after them are present in each
  // room, as null when empty.
  if (!r.Bots.empty()) {
    writeMap(w.key("Bots"), r.Bots, [](base::JSONWriter& x, const std::shared_ptr<botInstallation>& b) {
      // A null pointer is written as null, and readRoom drops such an entry on the next load.
      if (b) writeBot(x, *b);
      else x.null();
    });
  }
  if (!r.Bans.empty()) writeUserMap(w.key("Bans"), r.Bans);
  if (!r.Expelled.empty()) writeMap(w.key("Expelled"), r.Expelled, [](base::JSONWriter& x, bool b) { x.boolean(b); });
  if (!r.Timeouts.empty()) writeMap(w.key("Timeouts"), r.Timeouts, [](base::JSONWriter& x, int64_t t) { x.number(t); });
  writeUserMap(w.key("Users"), r.Users);
  writeStringMap(w.key("PrivateCalls"), r.PrivateCalls);
  writeStringMap(w.key("CallVersions"), r.CallVersions);
  w.key("Name").string(r.Name);
  {
    // The object is closed when `d` leaves this block; without the braces the keys from "Channels"
    // on would land inside "Details".
    auto d = w.key("Details").object();
    w.key("Description").string(r.Details.Description);
    w.key("Color").string(r.Details.Color);
    profiles::writeArtwork(w.key("Artwork"), r.Details.Artwork);
    w.key("Version").string(r.Details.Version);
  }
  // The key goes out first, and exactly one of the two branches supplies its value.
  w.key("Channels");
  if (r.Channels.empty()) {
    w.null();
  } else {
    auto a = w.array();
    for (const TextChannel& c : r.Channels) {
      auto ch = w.object();
      w.key("id").string(c.ID);
      w.key("name").string(c.Name);
      writeMessages(w.key("Messages"), c.Messages);
    }
  }
  w.key("Calls");
  if (r.Calls.empty()) {
    w.null();
  } else {
    auto a = w.array();
    for (const std::string& c : r.Calls) w.string(c);
  }
  writeMessages(w.key("Messages"), r.Messages);
}

void writeRooms(base::JSONWriter& w, const Rooms& rooms) {
  auto o = w.object();
  for (const auto& [key, room] : rooms) writeRoom(w.key(key), room);
}

std::string encodeRooms(const Rooms& rooms) {
  std::string out;
  base::JSONWriter w(out);
  writeRooms(w, rooms);
  return out;
}

// ---- reading ----

namespace {

// Accepts whole numbers that fit int64_t. An unsigned 9223372036854775807 passes,
// 9223372036854775808 does not, and 5.0 is refused because it is held as a double.
bool readInt(const json::value& v, int64_t& out) {
  if (v.is_int64()) {
    out = v.get_int64();
    return true;
  }
  if (v.is_uint64() && v.get_uint64() <= uint64_t(std::numeric_limits<int64_t>::max())) {
    out = int64_t(v.get_uint64());
    return true;
  }
  return false;
}

// A profile under `name` of `r`; false when it is not one.
bool readProfileOf(base::ObjectReader& r, std::string_view name, Profile& p) {
  base::ObjectReader pr = r.object(name);
  profiles::readProfile(pr, p);
  return pr.ok();
}

// A JSON object of records under `name`: each value read by `read`. Absent or null: empty.
template <typename V, typename F>
bool readMap(base::ObjectReader& r, std::string_view name, std::map<std::string, V>& out, F&& read) {
  const json::value* v = r.find(name);
  if (!v || v->is_null()) return true;
  if (!v->is_object()) return false;
  for (const auto& kv : v->get_object()) {
    // Value-initialised because the readers accept null without assigning: a null in "Expelled"
    // becomes false and a null in "Timeouts" becomes 0.
    V item{};
    if (!read(kv.value(), item)) return false;
    out[std::string(kv.key())] = std::move(item);
  }
  return true;
}

// A null record is kept as a user with empty name and role, which has rank 0.
bool readRoomUser(const json::value& v, RoomUser& u) {
  if (v.is_null()) return true;
  if (!v.is_object()) return false;
  base::ObjectReader r(v);
  r.get("name", u.Name);
  r.get("role", u.Role);
  return r.ok();
}

bool readString(const json::value& v, std::string& s) {
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  s = std::string(v.get_string());
  return true;
}

bool readMessage(const json::value& v, Message& m) {
  // A null in a message list still yields a default Message, so the list keeps its length; null
  // channels, by contrast, are skipped.
  if (v.is_null()) return true;
  if (!v.is_object()) return false;
  base::ObjectReader r(v);
  r.get("bot", m.Bot);
  r.get("id", m.ID);
  if (!readProfileOf(r, "profile", m.Profile)) return false;
  r.get("text", m.Text);
  r.get("time", m.Time);
  r.get("authorId", m.AuthorID);
  return r.ok();
}

bool readMessages(base::ObjectReader& r, std::string_view name, std::vector<Message>& out) {
  const json::array* a = r.array(name);
  // A null array pointer alone could mean absent or of the wrong type. Testing the reader first
  // leaves only "absent" for the next line, which counts as an empty list.
  if (!r.ok()) return false;
  if (!a) return true;
  out.reserve(a->size());
  for (const auto& v : *a) {
    Message m;
    if (!readMessage(v, m)) return false;
    out.push_back(std::move(m));
  }
  return true;
}

bool readBot(const json::value& v, std::shared_ptr<botInstallation>& b) {
  // Accepted with `b` left null; readRoom removes the entry once the whole map is read.
  if (v.is_null()) return true;
  if (!v.is_object()) return false;
  base::ObjectReader r(v);
  b = std::make_shared<botInstallation>();
  r.get("ID", b->ID);
  r.get("Name", b->Name);
  r.get("Channel", b->Channel);
  r.get("Read", b->Read);
  r.get("Digest", b->Digest);
  return r.ok();
}

// Fills `room` as it goes and may leave it half filled on failure, so callers pass a fresh Room
// and discard it when this returns false.
bool readRoom(const json::value& v, Room& room) {
  base::ObjectReader r(v);
  if (!r.ok()) return false;
  if (!readMap(r, "Bots", room.Bots, readBot)) return false;
  // A bot stored as null has nothing to act with.
  std::erase_if(room.Bots, [](const auto& kv) { return kv.second == nullptr; });
  if (!readMap(r, "Bans", room.Bans, readRoomUser)) return false;
  if (!readMap(r, "Expelled", room.Expelled, [](const json::value& x, bool& b) {
        if (x.is_null()) return true;
        if (!x.is_bool()) return false;
        b = x.get_bool();
        return true;
      }))
    return false;
  if (!readMap(r, "Timeouts", room.Timeouts, [](const json::value& x, int64_t& t) {
        return x.is_null() || readInt(x, t);
      }))
    return false;
  if (!readMap(r, "Users", room.Users, readRoomUser)) return false;
  if (!readMap(r, "PrivateCalls", room.PrivateCalls, readString)) return false;
  if (!readMap(r, "CallVersions", room.CallVersions, readString)) return false;
  r.get("Name", room.Name);
  {
    base::ObjectReader d = r.object("Details");
    d.get("Description", room.Details.Description);
    d.get("Color", room.Details.Color);
    base::ObjectReader a = d.object("Artwork");
    profiles::readArtwork(a, room.Details.Artwork);
    d.get("Version", room.Details.Version);
    // Both nested readers are tested here because they go out of scope before the final check of
    // `r`.
    if (!a.ok() || !d.ok()) return false;
  }
  if (const json::array* chans = r.array("Channels")) {
    for (const auto& cv : *chans) {
      if (cv.is_null()) continue;
      if (!cv.is_object()) return false;
      base::ObjectReader c(cv);
      TextChannel ch;
      c.get("id", ch.ID);
      c.get("name", ch.Name);
      // readMessages reports on the list, c.ok() on the id and name read before it; both must hold
      // before the channel is added.
      if (!readMessages(c, "Messages", ch.Messages) || !c.ok()) return false;
      room.Channels.push_back(std::move(ch));
    }
  }
  if (const json::array* calls = r.array("Calls")) {
    for (const auto& cv : *calls) {
      std::string name;
      if (!readString(cv, name)) return false;
      room.Calls.push_back(std::move(name));
    }
  }
  if (!readMessages(r, "Messages", room.Messages)) return false;
  return r.ok();
}

}  // namespace

base::Status decodeRooms(std::string_view bytes, Rooms& out) {
  const base::Status invalid = base::Status::Error("Arquivo de servidores inválido");
  auto v = base::parseWhole(bytes);
  if (!v || !v->is_object()) return invalid;
  Rooms rooms;
  for (const auto& kv : v->get_object()) {
    // Only null is skipped; a room that is a number or string rejects the whole file.
    if (kv.value().is_null()) continue;
    if (!kv.value().is_object()) return invalid;
    Room room;
    if (!readRoom(kv.value(), room)) return invalid;
    rooms[std::string(kv.key())] = std::move(room);
  }
  // Reached only when each room was read, so a damaged file leaves the caller's rooms as they
  // were.
  out = std::move(rooms);
  return base::Status::OK();
}

base::Status decodeRoom(const json::value& v, Room& out) {
  Room room;
  // Unlike an entry in the rooms file, a null room is an error here.
  if (!v.is_object() || !readRoom(v, room)) return base::Status::Error("Servidor inválido");
  out = std::move(room);
  return base::Status::OK();
}

// ---- /api input ----

bool decodeInput(std::string_view body, size_t cap, Input& in) {
  // The size is tested before parsing, so an oversized body costs no parse. Fields go straight
  // into `in`, which may be partly filled when the result is false.
  if (body.size() > cap) return false;
  auto v = base::parseFirst(body, cap);
  if (!v) return false;
  base::ObjectReader r(*v);
  if (!r.ok()) return false;
  {
    base::ObjectReader p = r.object("presence");
    p.get("mode", in.Presence.Mode);
    p.get("away", in.Presence.Away);
    if (!p.ok()) return false;
  }
  r.get("action", in.Action);
  r.get("room", in.Room);
  r.get("name", in.Name);
  r.get("call", in.Call);
  r.get("to", in.To);
  r.get("type", in.Type);
  r.get("text", in.Text);
  if (!readProfileOf(r, "profile", in.Profile)) return false;
  r.get("target", in.Target);
  r.get("role", in.Role);
  r.get("color", in.Color);
  r.get("channel", in.Channel);
  r.get("draft", in.Draft);
  r.get("destination", in.Destination);
  // Any integer is taken here; the range is up to the action, and moderateMembership allows just
  // 5, 15 or 60 for a timeout.
  r.get("minutes", in.Minutes);
  r.get("liveChat", in.LiveChat);
  r.get("icon", in.Icon);
  r.get("cover", in.Cover);
  // "data" may be any JSON type and is kept as text. When it is absent, the default "null"
  // remains, so Data holds valid JSON either way.
  if (const json::value* d = r.find("data")) in.Data = base::toJSON(*d);
  return r.ok();
}

}  // namespace rooms
