/*
 * Turns environment settings into a shared constant mediaServer and signs short-lived tokens with
 * its secret. configuredMediaServer() checks the URL, the scheme and the keys in that order and
 * hands out the object only when all of them pass. issue() hashes the room and call keys into a
 * room name, builds a grant from the allowed sources and gives it to signedToken(), which adds
 * identity and time limits and signs the result.
 */
#include "server/media/media_server.h"

#include <boost/json/array.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "base/codec.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/text.h"

namespace media {

namespace json = boost::json;

namespace {

constexpr char kInvalidURL[] = "TARVELO_SFU_URL inválida";
constexpr char kNeedWSS[] = "Use WSS para instâncias de mídia remotas";
constexpr char kNeedKeys[] =
    "Configure TARVELO_SFU_KEY e TARVELO_SFU_SECRET com pelo menos 32 caracteres no segredo";

constexpr char kJWTHeader[] = R"({"alg":"HS256","typ":"JWT"})";

// Decides where plain ws is accepted. Names are compared and not resolved, so a name other than
// localhost counts as remote even if it points to this machine.
bool localHost(const boost::urls::url_view& u) {
  switch (u.host_type()) {
    case boost::urls::host_type::ipv4:
      return u.host_ipv4_address().is_loopback();
    case boost::urls::host_type::ipv6: {
      auto a = u.host_ipv6_address();
      if (a.is_loopback()) return true;
      if (a.is_v4_mapped()) {
        auto b = a.to_bytes();
        return b[12] == 127;
      }
      return false;
    }
    case boost::urls::host_type::name:
      return u.host_name() == "localhost";
    default:
      return false;
  }
}

}  // namespace

// getenv() gives null for an unset variable, which std::string must not be built from; callers see
// unset and empty alike.
std::string processEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

base::Status configuredMediaServer(std::shared_ptr<const mediaServer>& out, const EnvLookup& env) {
  // Cleared first, so an error or a missing URL leaves the caller with null and not an earlier
  // server.
  out.reset();
  std::string raw = env("TARVELO_SFU_URL");
  if (raw.empty()) return base::Status::OK();

  auto parsed = boost::urls::parse_uri(raw);
  if (!parsed) return base::Status::Error(kInvalidURL);
  // This view points into raw, so raw must stay unchanged until the last use of u below.
  boost::urls::url_view u = *parsed;
  if (u.encoded_host().empty() || u.has_userinfo() || !u.encoded_query().empty() ||
      !u.encoded_fragment().empty()) {
    return base::Status::Error(kInvalidURL);
  }
  // A port that runs into the path ("ws://localhost:./@b.example/") is no URL.
  if (!u.path().empty() && u.path().front() != '/') return base::Status::Error(kInvalidURL);

  std::string scheme = base::asciiLower(std::string(u.scheme()));
  if (!(scheme == "wss" || (scheme == "ws" && localHost(u)))) {
    return base::Status::Error(kNeedWSS);
  }

  std::string key = env("TARVELO_SFU_KEY");
  std::string secret = env("TARVELO_SFU_SECRET");
  // size() counts bytes, so an accented character in UTF-8 counts more than once towards the 32.
  if (key.empty() || secret.size() < 32) return base::Status::Error(kNeedKeys);

  auto m = std::make_shared<mediaServer>();
  // Serialise again: the scheme in lower case, everything after it as given.
  m->URL = scheme + raw.substr(u.scheme().size());
  m->Origin = scheme + "://" + std::string(u.encoded_host_and_port());
  m->Key = std::move(key);
  m->Secret = std::move(secret);
  out = std::move(m);
  return base::Status::OK();
}

std::string mediaRoomName(std::string_view scope, std::string_view key) {
  std::string text;
  text.reserve(scope.size() + 1 + key.size());
  text.append(scope).append("/").append(key);
  base::Digest d = base::sha256(text);
  return base::hexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), 16));
}

// The zero byte keeps "ab" + "c" apart from "a" + "bc" as long as call itself holds none. It is
// pushed as a char because appending the literal "\0" as a C string would add nothing.
std::string callKey(std::string_view call, std::string_view version) {
  std::string k(call);
  k.push_back('\0');
  k.append(version);
  return k;
}

// Screen sharing is always allowed; with micLocked true and adult false it is all that remains.
std::vector<std::string> participantSources(bool micLocked, bool adult) {
  std::vector<std::string> s = {"screen_share", "screen_share_audio"};
  if (!micLocked) s.push_back("microphone");
  if (adult) s.push_back("camera");
  return s;
}

json::object participantGrant(std::string_view room, const std::vector<std::string>& sources) {
  json::array list;
  for (const auto& s : sources) list.emplace_back(s);
  json::object g;
  g["room"] = room;
  g["roomJoin"] = true;
  g["canPublish"] = true;
  g["canSubscribe"] = true;
  g["canPublishData"] = false;
  // The list narrows canPublish to these sources.
  g["canPublishSources"] = std::move(list);
  return g;
}

json::object adminGrant(std::string_view room) {
  json::object g;
  g["room"] = room;
  g["roomAdmin"] = true;
  return g;
}

base::Status mediaServer::signedToken(std::string_view identity, std::string_view displayName,
                                      const json::object& grant, std::string& token) const {
  int64_t now = base::unixSeconds(clock->now());
  json::object claims;
  claims["iss"] = Key;
  claims["sub"] = identity;
  claims["name"] = displayName;
  // Starting 5 s in the past tolerates a media server clock slightly behind this one. With now =
  // 1000 the token is valid from 995 to 1120.
  claims["nbf"] = now - 5;
  claims["exp"] = now + 120;
  claims["video"] = grant;
  std::string payload;
  try {
    payload = base::toSortedJSON(claims);
  } catch (const std::exception&) {
    return base::Status::Error("token claims not encodable");
  }
  // The signature covers this encoded text, so the token must carry these exact characters;
  // encoding the claims again could break it.
  std::string unsignedPart = base::base64UrlEncode(kJWTHeader) + "." + base::base64UrlEncode(payload);
  base::Digest mac = base::hmacSha256(Secret, unsignedPart);
  token = unsignedPart + "." +
          base::base64UrlEncode(base::digestBytes(mac));
  return base::Status::OK();
}

base::Status mediaServer::issue(std::string_view roomKey, std::string_view callKey,
                                std::string_view identity, bool micLocked, std::string_view name,
                                bool adult, std::string& token) const {
  json::object grant =
      participantGrant(mediaRoomName(roomKey, callKey), participantSources(micLocked, adult));
  return signedToken(identity, name, grant, token);
}

std::string mediaServer::serviceBase() const {
  std::string base = URL;
  auto at = base.find("ws");
  if (at != std::string::npos) base.replace(at, 2, "http");
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

}  // namespace media
