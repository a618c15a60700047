// Room service requests of the media server (Twirp-style JSON over HTTP POST) and the
// moderation built on them.
#include <boost/json/object.hpp>

#include <chrono>
#include <cstdio>
#include <map>

#include "base/json.h"
#include "base/text.h"
#include "server/http/client.h"
#include "server/media/media_server.h"
#include "server/metrics/metrics.h"
#include "server/media/raw_json.h"

namespace media {

namespace json = boost::json;

namespace {

// One limit for a whole moderation, not for each request: moderate derives a single context from
// it and passes that one to its requests in turn.
constexpr auto kModerationDeadline = std::chrono::seconds(5);
constexpr size_t kMaxAnswerBytes = 1 << 20;

// The not-found answer: a JSON object whose "code" (any letter case) is "not_found".
bool notFoundAnswer(const std::string& body) {
  // Only the member name is matched without regard to case; the value must be exactly "not_found".
  // A null "code" is skipped, so an earlier string stays in force, and among several strings the
  // last one counts.
  std::vector<RawMember> members;
  std::string_view first = rawValue(body);
  if (first.empty() || !rawObject(first, members)) return false;
  std::string code;
  bool have = false;
  for (const auto& m : members) {
    if (!base::equalFold(m.key, "code")) continue;
    if (m.raw == "null") continue;
    std::string s;
    if (!rawString(m.raw, s)) return false;  // wrong type: the answer does not decode
    code = std::move(s);
    have = true;
  }
  return have && code == "not_found";
}

// Compares raw JSON text, so both spellings of the enum are accepted: the number 2 and the quoted
// name. An absent source is an empty view and does not match.
bool isMicrophone(std::string_view raw) { return raw == "2" || raw == "\"MICROPHONE\""; }

struct participantTrack {
  std::string sid;
  std::string_view source;  // raw JSON; empty when absent
};

// The views point into the body given to decodeParticipant, so that string must outlive this
// struct and stay unchanged.
struct participantAnswer {
  bool hasPermission = false;
  std::map<std::string, std::string_view> permission;  // member name -> raw JSON
  std::vector<participantTrack> tracks;
};

// Decodes the GetParticipant answer; false when it is not of that form.
bool decodeParticipant(std::string_view body, participantAnswer& out) {
  // A null answer decodes to a participant without permission, which moderate then reports as an
  // error. Among repeated "permission" or "tracks" members the last one wins, while a null "sid"
  // leaves an earlier one standing. A null track is kept as an empty entry, which the muting loop
  // skips for its empty sid.
  std::string_view v = rawValue(body);
  if (v.empty()) return false;
  if (v == "null") return true;
  std::vector<RawMember> members;
  if (!rawObject(v, members)) return false;
  std::string_view permission, tracks;
  for (const auto& m : members) {
    if (base::equalFold(m.key, "permission")) permission = m.raw;
    else if (base::equalFold(m.key, "tracks")) tracks = m.raw;
  }
  if (!permission.empty() && permission != "null") {
    std::vector<RawMember> perm;
    if (!rawObject(permission, perm)) return false;
    out.hasPermission = true;
    for (const auto& p : perm) out.permission[p.key] = p.raw;
  }
  if (!tracks.empty() && tracks != "null") {
    std::vector<std::string_view> items;
    if (!rawArray(tracks, items)) return false;
    for (std::string_view item : items) {
      participantTrack t;
      if (item != "null") {
        std::vector<RawMember> fields;
        if (!rawObject(item, fields)) return false;
        for (const auto& f : fields) {
          if (base::equalFold(f.key, "sid")) {
            if (f.raw == "null") continue;
            if (!rawString(f.raw, t.sid)) return false;
          } else if (base::equalFold(f.key, "source")) {
            t.source = f.raw;
          }
        }
      }
      out.tracks.push_back(std::move(t));
    }
  }
  return true;
}

std::string hostName(const std::string& url) {
  // URL was validated at start-up: scheme "://" [host or [v6]] [:port] [path].
  auto start = url.find("://");
  if (start == std::string::npos) return "";
  start += 3;
  auto end = url.find('/', start);
  std::string host = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  // Brackets are handled before the port, because the cut at the last colon further down would
  // otherwise fall inside an IPv6 literal.
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    return host.substr(1, close == std::string::npos ? std::string::npos : close - 1);
  }
  auto colon = host.rfind(':');
  if (colon != std::string::npos) host.resize(colon);
  return host;
}

}  // namespace

// Reports through two channels: the status tells whether the request worked, `found` whether its
// target exists. HTTP 200 gives ok and found; a 404 whose body says "not_found" gives ok with
// `found` false; any other answer, a different 404 included, is an error.
base::Status mediaServer::rpcRaw(const std::shared_ptr<base::Context>& ctx, std::string_view token,
                                 std::string_view method, const std::string& body,
                                 std::string* answer, bool& found) const {
  found = false;
  http::ClientRequest req;
  req.method = "POST";
  req.url = serviceBase() + "/twirp/livekit.RoomService/" + std::string(method);
  req.headers.set("Authorization", "Bearer " + std::string(token));
  req.headers.set("Content-Type", "application/json");
  req.body = body;
  req.maxBodyBytes = kMaxAnswerBytes;
  http::ClientResponse resp;
  base::Status st = http::send(ctx, req, resp);
  // Records whether a response arrived, before its HTTP status is looked at: a 500 still counts as
  // answered. The /healthz check reads this flag.
  metrics::counters().mediaAnswered.store(st.ok() ? 1 : 0, std::memory_order_relaxed);
  if (!st.ok()) return st;
  if (resp.status == 404 && notFoundAnswer(resp.body)) return base::Status::OK();
  if (resp.status == 200) {
    found = true;
    if (answer) *answer = std::move(resp.body);
    return base::Status::OK();
  }
  char text[160];
  std::snprintf(text, sizeof text, "LiveKit %.*s: HTTP %d", static_cast<int>(method.size()),
                method.data(), resp.status);
  return base::Status::Error(text);
}

base::Status mediaServer::rpc(const std::shared_ptr<base::Context>& ctx, std::string_view token,
                              std::string_view method, const json::object& body,
                              json::value* answer, bool& found) const {
  std::string raw;
  // The raw body is requested only when the caller wants an answer. An answer that does not parse
  // is an error even though `found` is already true.
  base::Status st = rpcRaw(ctx, token, method, base::toSortedJSON(body), answer ? &raw : nullptr, found);
  if (!st.ok() || !found || !answer) return st;
  std::string why;
  auto v = base::parseFirst(raw, SIZE_MAX, &why);
  if (!v) return base::Status::Error("LiveKit " + std::string(method) + ": bad answer");
  *answer = std::move(*v);
  return base::Status::OK();
}

// Asking for someone who has already left counts as success: the not-found answer ends the work
// with ok. Muting is a read, change and write back: fetch the participant, rewrite the list of
// sources, mute the live microphone tracks, then send the whole permission object.
base::Status mediaServer::moderate(const std::shared_ptr<base::Context>& callerCtx, std::string_view room,
                                   std::string_view identity, std::string_view action) const {
  auto ctx = callerCtx->withTimeout(kModerationDeadline);
  std::string token;
  base::Status st = signedToken(kRoomServiceIdentity, "", adminGrant(room), token);
  if (!st.ok()) return st;
  bool found = false;

  if (action == "disconnectCall") {
    json::object body;
    body["room"] = room;
    body["identity"] = identity;
    // The host is lowercased before the suffix comparison, which is exact. Only hosts ending in
    // the suffix get the revokeTokenTs member.
    std::string host = base::asciiLower(hostName(URL));
    std::string_view suffix = TARVELO_MEDIA_CLOUD_SUFFIX;
    if (host.size() >= suffix.size() && host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0) {
      body["revokeTokenTs"] = base::unixSeconds(clock->now());
    }
    return rpc(ctx, token, "RemoveParticipant", body, nullptr, found);
  }
  if (action != "muteCall" && action != "unmuteCall") {
    return base::Status::Error("unknown media moderation " + std::string(action));
  }

  json::object ask;
  ask["room"] = room;
  ask["identity"] = identity;
  std::string answer;
  st = rpcRaw(ctx, token, "GetParticipant", base::toSortedJSON(ask), &answer, found);
  if (!st.ok()) return st;
  if (!found) return base::Status::OK();
  participantAnswer p;
  if (!decodeParticipant(answer, p)) return base::Status::Error("LiveKit GetParticipant: bad answer");
  if (!p.hasPermission) return base::Status::Error("permissões de mídia indisponíveis");

  // Both spellings of the member are understood; when both are present, canPublishSources wins.
  std::string_view sourcesRaw;
  if (auto it = p.permission.find("canPublishSources"); it != p.permission.end()) {
    sourcesRaw = it->second;
  } else if (auto it2 = p.permission.find("can_publish_sources"); it2 != p.permission.end()) {
    sourcesRaw = it2->second;
  }
  std::vector<std::string_view> sources;
  if (sourcesRaw.empty() || !rawArray(sourcesRaw, sources) || sources.empty()) {
    return base::Status::Error("fontes de mídia indisponíveis");
  }
  // Drops every microphone entry, then adds one back for unmuting, so repeating an action does not
  // pile up duplicates. With [1,2], muteCall gives [1]; with [1], unmuteCall gives [1,2]. Other
  // sources keep their received text.
  std::string list = "[";
  bool first = true;
  for (std::string_view s : sources) {
    if (isMicrophone(s)) continue;
    if (!first) list += ",";
    list.append(s);
    first = false;
  }
  if (action == "unmuteCall") {
    if (!first) list += ",";
    list += "2";
  }
  list += "]";
  // Leaves a single spelling of the sources in the update. The map stores a view of `list`, so
  // `list` must stay alive and unchanged until `update` is built.
  p.permission.erase("can_publish_sources");
  p.permission["canPublishSources"] = list;

  if (action == "muteCall") {
    for (const auto& t : p.tracks) {
      // Tracks without a sid cannot be addressed and are passed over. A track that has vanished
      // meanwhile is no error, but a failed request returns before the permission update is sent.
      if (t.sid.empty() || !isMicrophone(t.source)) continue;
      json::object mute;
      mute["room"] = room;
      mute["identity"] = identity;
      mute["trackSid"] = t.sid;
      mute["muted"] = true;
      st = rpc(ctx, token, "MutePublishedTrack", mute, nullptr, found);
      if (!st.ok()) return st;
    }
  }

  // Members in name order; every permission member but the sources goes back as received.
  std::string update = "{\"identity\":" + base::quoteJSON(identity) + ",\"permission\":{";
  first = true;
  for (const auto& [name, raw] : p.permission) {
    if (!first) update += ",";
    update += base::quoteJSON(name);
    update += ":";
    update.append(raw);
    first = false;
  }
  update += "},\"room\":" + base::quoteJSON(room) + "}";
  return rpcRaw(ctx, token, "UpdateParticipant", update, nullptr, found);
}

}  // namespace media
