#pragma once
// Settings of the optional media server (an SFU reached over WebSocket by the
// browsers and over HTTP for its room service), the media room names and the
// access tokens signed for it.
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/clock.h"
#include "base/context.h"
#include "base/status.h"

namespace media {

// Identity of the administrator token used for room service requests.
inline constexpr std::string_view kRoomServiceIdentity = "tarvelo-room-service";

// The configured media server. Immutable after start-up; safe to read without a lock.
struct mediaServer {
  std::string URL;     // as configured, parsed and serialised again (wss, or ws for loopback)
  std::string Origin;  // scheme "://" host[:port]; goes into the page's connect-src
  std::string Key;     // API key: the iss claim of every token
  std::string Secret;  // API secret (>= 32 bytes): the HMAC key; never logged or shown

  // Time source for token validity and revokeTokenTs; must outlive this object.
  const base::Clock* clock = &base::systemClock();

  // Compact HS256 JWT for `identity` with `displayName` and the video grant `grant`
  // (any JSON object; its keys are written sorted). Fails only when the claims
  // cannot be encoded.
  base::Status signedToken(std::string_view identity, std::string_view displayName,
                           const boost::json::object& grant, std::string& token) const;

  // Participant token of a room call: room = mediaRoomName(roomKey, callKey).
  // `name` is the caller's Profile.Name (the name claim); `adult` its Profile.Adult,
  // which allows the camera source.
  base::Status issue(std::string_view roomKey, std::string_view callKey,
                     std::string_view identity, bool micLocked, std::string_view name,
                     bool adult, std::string& token) const;

  // One room service request (POST <base>/twirp/livekit.RoomService/<method>).
  // `found` is false only for the not-found answer (which is no error). With status
  // 200 the body is parsed into `answer` when it is non-null.
  base::Status rpc(const std::shared_ptr<base::Context>& ctx, std::string_view token,
                   std::string_view method, const boost::json::object& body,
                   boost::json::value* answer, bool& found) const;
  // Same, answering the raw body text (used where members must be kept byte for byte).
  base::Status rpcRaw(const std::shared_ptr<base::Context>& ctx, std::string_view token,
                      std::string_view method, const std::string& body, std::string* answer,
                      bool& found) const;

  // Tells the media room `room` to act on participant `identity`: "disconnectCall",
  // "muteCall" or "unmuteCall". Every request runs under ctx plus a 5 s deadline.
  base::Status moderate(const std::shared_ptr<base::Context>& ctx, std::string_view room,
                        std::string_view identity, std::string_view action) const;

  // Room service base address: URL with its first "ws" turned into "http", trailing "/" removed.
  std::string serviceBase() const;
};

// Environment look-up; returns "" for an unset variable.
using EnvLookup = std::function<std::string(const char* name)>;
std::string processEnv(const char* name);

// Reads TARVELO_SFU_URL / _KEY / _SECRET. No URL: ok and `out` null. Invalid
// settings: an error whose message is the exact text start-up reports.
base::Status configuredMediaServer(std::shared_ptr<const mediaServer>& out,
                                   const EnvLookup& env = processEnv);

// 32 lower-case hex characters naming one media room: first 16 bytes of SHA-256(scope "/" key).
std::string mediaRoomName(std::string_view scope, std::string_view key);

// Call key of a room call: call name, one zero byte, the call's current version.
std::string callKey(std::string_view call, std::string_view version);

// Sources a room call participant may publish, in the fixed order.
std::vector<std::string> participantSources(bool micLocked, bool adult);

// Video grants.
boost::json::object participantGrant(std::string_view room, const std::vector<std::string>& sources);
boost::json::object adminGrant(std::string_view room);

}  // namespace media
