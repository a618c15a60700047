#include "server/rooms/model.h"

#include <algorithm>
#include <limits>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

#include "base/codec.h"
#include "base/json.h"

namespace rooms {

namespace json = boost::json;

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

bool Room::callAccess(std::string_view call, std::string_view role) const {
  auto it = PrivateCalls.find(std::string(call));
  if (it == PrivateCalls.end()) return true;
  if (role == "owner") return true;
  return roleRank(role) >= roleRank(it->second);
}

const std::string& Room::roleOf(const std::string& accountID) const {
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
    if (m.Call.empty() || !callAccess(m.Call, role) || !callAccess(m.Call, roleOf(m.AccountID))) continue;
    out[m.Call].push_back(m.AccountID);
  }
  for (auto& [call, ids] : out) {
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  }
  return out;
}

std::vector<Message>* Room::messageList(std::string_view channel) {
  if (channel.empty()) return &Messages;
  for (auto& c : Channels)
    if (c.ID == channel) return &c.Messages;
  return nullptr;
}

const std::vector<Message>* Room::messageList(std::string_view channel) const {
  return const_cast<Room*>(this)->messageList(channel);
}

// ---- writing ----

namespace {

// Bytes that the shared writer escapes or must check (non-ASCII); everything else is copied.
struct EscapeTable {
  bool special[256];
  constexpr EscapeTable() : special() {
    for (int c = 0; c < 256; ++c)
      special[c] = c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&';
  }
};
constexpr EscapeTable kEscape;

}  // namespace

void appendString(std::string& out, std::string_view text) {
  for (unsigned char c : text) {
    if (kEscape.special[c]) {
      out += base::quoteJSON(text);
      return;
    }
  }
  out += '"';
  out.append(text);
  out += '"';
}

namespace {

void key(std::string& out, std::string_view k) {
  out += '"';
  out.append(k);
  out += "\":";
}

void appendBool(std::string& out, bool b) { out += b ? "true" : "false"; }

void appendInt(std::string& out, int64_t v) { out += std::to_string(v); }

template <typename V, typename F>
void appendMap(std::string& out, const std::map<std::string, V>& m, F&& value) {
  if (m.empty()) {
    out += "null";
    return;
  }
  out += '{';
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ',';
    first = false;
    appendString(out, k);
    out += ':';
    value(out, v);
  }
  out += '}';
}

void appendStringMap(std::string& out, const std::map<std::string, std::string>& m) {
  appendMap(out, m, [](std::string& o, const std::string& v) { appendString(o, v); });
}

void appendUserMap(std::string& out, const std::map<std::string, RoomUser>& m) {
  appendMap(out, m, [](std::string& o, const RoomUser& u) { appendRoomUser(o, u); });
}

void appendArtwork(std::string& out, const artwork& a) {
  out += '{';
  bool first = true;
  if (!a.Icon.empty()) {
    key(out, "Icon");
    appendString(out, base::base64Encode(a.Icon));
    first = false;
  }
  if (!a.Cover.empty()) {
    if (!first) out += ',';
    key(out, "Cover");
    appendString(out, base::base64Encode(a.Cover));
  }
  out += '}';
}

void appendBot(std::string& out, const botInstallation& b) {
  out += '{';
  key(out, "ID");
  appendString(out, b.ID);
  out += ',';
  key(out, "Name");
  appendString(out, b.Name);
  out += ',';
  key(out, "Channel");
  appendString(out, b.Channel);
  out += ',';
  key(out, "Read");
  appendBool(out, b.Read);
  out += ',';
  key(out, "Digest");
  appendString(out, b.Digest);
  out += '}';
}

}  // namespace

void appendProfile(std::string& out, const Profile& p) {
  out += "{\"name\":";
  appendString(out, p.Name);
  out += ",\"bio\":";
  appendString(out, p.Bio);
  out += ",\"color\":";
  appendString(out, p.Color);
  out += ",\"adult\":";
  appendBool(out, p.Adult);
  out += '}';
}

void appendMessage(std::string& out, const Message& m) {
  out += '{';
  if (m.Bot) out += "\"bot\":true,";
  out += "\"id\":";
  appendString(out, m.ID);
  out += ",\"profile\":";
  appendProfile(out, m.Profile);
  out += ",\"text\":";
  appendString(out, m.Text);
  out += ",\"time\":";
  appendInt(out, m.Time);
  if (!m.AuthorID.empty()) {
    out += ",\"authorId\":";
    appendString(out, m.AuthorID);
  }
  out += '}';
}

void appendMessages(std::string& out, const std::vector<Message>& list) {
  if (list.empty()) {
    out += "null";
    return;
  }
  out += '[';
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ',';
    appendMessage(out, list[i]);
  }
  out += ']';
}

void appendRoomUser(std::string& out, const RoomUser& u) {
  out += "{\"name\":";
  appendString(out, u.Name);
  out += ",\"role\":";
  appendString(out, u.Role);
  out += '}';
}

void appendRoom(std::string& out, const Room& r) {
  out += '{';
  if (!r.Bots.empty()) {
    key(out, "Bots");
    appendMap(out, r.Bots, [](std::string& o, const std::shared_ptr<botInstallation>& b) {
      if (b) appendBot(o, *b); else o += "null";
    });
    out += ',';
  }
  if (!r.Bans.empty()) {
    key(out, "Bans");
    appendUserMap(out, r.Bans);
    out += ',';
  }
  if (!r.Expelled.empty()) {
    key(out, "Expelled");
    appendMap(out, r.Expelled, [](std::string& o, bool b) { appendBool(o, b); });
    out += ',';
  }
  if (!r.Timeouts.empty()) {
    key(out, "Timeouts");
    appendMap(out, r.Timeouts, [](std::string& o, int64_t v) { appendInt(o, v); });
    out += ',';
  }
  key(out, "Users");
  appendUserMap(out, r.Users);
  out += ',';
  key(out, "PrivateCalls");
  appendStringMap(out, r.PrivateCalls);
  out += ',';
  key(out, "CallVersions");
  appendStringMap(out, r.CallVersions);
  out += ',';
  key(out, "Name");
  appendString(out, r.Name);
  out += ',';
  key(out, "Details");
  out += '{';
  key(out, "Description");
  appendString(out, r.Details.Description);
  out += ',';
  key(out, "Color");
  appendString(out, r.Details.Color);
  out += ',';
  key(out, "Artwork");
  appendArtwork(out, r.Details.Artwork);
  out += ',';
  key(out, "Version");
  appendString(out, r.Details.Version);
  out += "},";
  key(out, "Channels");
  if (r.Channels.empty()) {
    out += "null";
  } else {
    out += '[';
    for (size_t i = 0; i < r.Channels.size(); ++i) {
      if (i) out += ',';
      const auto& c = r.Channels[i];
      out += "{\"id\":";
      appendString(out, c.ID);
      out += ",\"name\":";
      appendString(out, c.Name);
      out += ",\"Messages\":";
      appendMessages(out, c.Messages);
      out += '}';
    }
    out += ']';
  }
  out += ',';
  key(out, "Calls");
  if (r.Calls.empty()) {
    out += "null";
  } else {
    out += '[';
    for (size_t i = 0; i < r.Calls.size(); ++i) {
      if (i) out += ',';
      appendString(out, r.Calls[i]);
    }
    out += ']';
  }
  out += ',';
  key(out, "Messages");
  appendMessages(out, r.Messages);
  out += '}';
}

void appendRooms(std::string& out, const Rooms& rooms) {
  if (rooms.empty()) {
    out += "{}";
    return;
  }
  appendMap(out, rooms, [](std::string& o, const Room& r) { appendRoom(o, r); });
}

std::string encodeRooms(const Rooms& rooms) {
  std::string out;
  appendRooms(out, rooms);
  return out;
}

// ---- reading ----

namespace {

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

bool readProfile(base::ObjectReader r, Profile& p) {
  r.get("name", p.Name);
  r.get("bio", p.Bio);
  r.get("color", p.Color);
  r.get("adult", p.Adult);
  return r.ok();
}

// A JSON object of records under `name`: each value read by `read`. Absent or null: empty.
template <typename V, typename F>
bool readMap(base::ObjectReader& r, std::string_view name, std::map<std::string, V>& out, F&& read) {
  const json::value* v = r.find(name);
  if (!v || v->is_null()) return true;
  if (!v->is_object()) return false;
  for (const auto& kv : v->get_object()) {
    V item{};
    if (!read(kv.value(), item)) return false;
    out[std::string(kv.key())] = std::move(item);
  }
  return true;
}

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
  if (v.is_null()) return true;
  if (!v.is_object()) return false;
  base::ObjectReader r(v);
  r.get("bot", m.Bot);
  r.get("id", m.ID);
  if (!readProfile(r.object("profile"), m.Profile)) return false;
  r.get("text", m.Text);
  r.get("time", m.Time);
  r.get("authorId", m.AuthorID);
  return r.ok();
}

bool readMessages(base::ObjectReader& r, std::string_view name, std::vector<Message>& out) {
  const json::array* a = r.array(name);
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
    a.getBytes("Icon", room.Details.Artwork.Icon);
    a.getBytes("Cover", room.Details.Artwork.Cover);
    d.get("Version", room.Details.Version);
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
    if (kv.value().is_null()) continue;
    if (!kv.value().is_object()) return invalid;
    Room room;
    if (!readRoom(kv.value(), room)) return invalid;
    rooms[std::string(kv.key())] = std::move(room);
  }
  out = std::move(rooms);
  return base::Status::OK();
}

base::Status decodeRoom(const json::value& v, Room& out) {
  Room room;
  if (!v.is_object() || !readRoom(v, room)) return base::Status::Error("Servidor inválido");
  out = std::move(room);
  return base::Status::OK();
}

// ---- /api input ----

bool decodeInput(std::string_view body, size_t cap, Input& in) {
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
  if (!readProfile(r.object("profile"), in.Profile)) return false;
  r.get("target", in.Target);
  r.get("role", in.Role);
  r.get("color", in.Color);
  r.get("channel", in.Channel);
  r.get("draft", in.Draft);
  r.get("destination", in.Destination);
  r.get("minutes", in.Minutes);
  r.get("liveChat", in.LiveChat);
  r.get("icon", in.Icon);
  r.get("cover", in.Cover);
  if (const json::value* d = r.find("data")) in.Data = base::toJSON(*d);
  return r.ok();
}

}  // namespace rooms
