#pragma once
// Short-lived TURN credentials from a secret shared with the TURN server (coturn's
// use-auth-secret): username "<expiry>:<random>", credential Base64(HMAC-SHA-1(secret, username)).
// The TURN server recomputes the credential and refuses it after the expiry.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "base/status.h"

namespace media {

inline constexpr std::chrono::seconds kTurnCredentialLifetime = std::chrono::hours(4);
// Bounds on the settings, so that one /rtc.json answer stays small.
inline constexpr size_t kMaxTurnURLs = 8;
inline constexpr size_t kMaxTurnURLBytes = 256;

struct turnSettings {
  std::string secret;              // never logged or served
  std::vector<std::string> urls;   // turn: and turns: URLs, in the order given
};

struct turnCredential {
  std::string username;    // "<expiry in Unix seconds>:<random>"
  std::string credential;  // Base64(HMAC-SHA-1(secret, username))
};

// The credential for `username`.
std::string turnPassword(std::string_view secret, std::string_view username);

// A credential that expires `lifetime` after `nowUnix`; `random` is the part after the colon.
turnCredential makeTurnCredential(std::string_view secret, int64_t nowUnix, std::string_view random,
                                  std::chrono::seconds lifetime = kTurnCredentialLifetime);

// The TURN settings: the secret (TARVELO_TURN_SECRET, or the first line of the file
// `secretFile` when given) and the URLs (TARVELO_TURN_URLS, or `urlsOption` when non-empty),
// separated by commas or white space. Neither set: ok and `out` null. One without the other,
// an empty secret, or a URL that is not turn:/turns: (or too long, or too many): an error whose
// message is the exact text start-up reports.
using EnvLookup = std::function<std::string(const char* name)>;
base::Status configuredTurn(const EnvLookup& env, const std::string& secretFile, const std::string& urlsOption,
                            std::shared_ptr<const turnSettings>& out);

// `config` (the ICE configuration object) with one more entry at the end of its "iceServers"
// list: {"credential", "urls", "username"}. Keys sorted, compact, as /rtc.json is written.
// A missing list is made; `config` must be an object whose "iceServers" (when present) is an array.
std::string iceWithTurn(const boost::json::value& config, const turnSettings& turn, const turnCredential& c);

}  // namespace media
