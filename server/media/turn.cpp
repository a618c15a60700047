/*
 * Reads the TURN settings at start-up and turns them into expiring credentials for clients.
 * configuredTurn validates the secret and the URL list together and hands out an immutable
 * settings object; makeTurnCredential signs a user name that carries its own expiry; iceWithTurn
 * adds both to the ICE configuration as JSON. Nothing is stored per credential.
 */
#include "server/media/turn.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "base/codec.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/save.h"

namespace media {
namespace {

constexpr size_t kMaxSecretFileBytes = 4096;

bool goodURL(std::string_view url) {
  if (url.size() > kMaxTurnURLBytes) return false;
  // Something must follow the colon, and the scheme is compared in lower case only.
  size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon + 1 == url.size()) return false;
  std::string_view scheme = url.substr(0, colon);
  if (scheme != "turn" && scheme != "turns") return false;
  for (char c : url) {
    // Admits printable ASCII without space, quote or backslash. Bytes above 127 fail either test:
    // they are negative where char is signed and above '~' where it is not.
    if (c <= ' ' || c > '~' || c == '"' || c == '\\') return false;
  }
  return true;
}

}  // namespace

std::string turnPassword(std::string_view secret, std::string_view username) {
  return base::base64Encode(base::digestBytes(base::hmacSha1(secret, username)));
}

turnCredential makeTurnCredential(std::string_view secret, int64_t nowUnix, std::string_view random,
                                  std::chrono::seconds lifetime) {
  turnCredential c;
  // With nowUnix 1000 and the four-hour lifetime the name starts with "15400:". The password is
  // computed over this full name, so changing the expiry invalidates it.
  c.username = std::to_string(nowUnix + lifetime.count()) + ":" + std::string(random);
  c.credential = turnPassword(secret, c.username);
  return c;
}

base::Status configuredTurn(const EnvLookup& env, const std::string& secretFile, const std::string& urlsOption,
                            std::shared_ptr<const turnSettings>& out) {
  // Stays null on every error and when TURN is not configured; it is set only after all checks
  // pass.
  out = nullptr;
  std::string secret = env("TARVELO_TURN_SECRET");
  // A given file replaces the environment's secret, even when reading it fails: there is no
  // falling back. The size limit applies to the whole file, not just its first line.
  if (!secretFile.empty()) {
    bool notFound = false;
    if (!base::readFile(secretFile, secret, &notFound).ok() || secret.size() > kMaxSecretFileBytes) {
      return base::Status::Error("Arquivo do segredo TURN ilegível.");
    }
    secret = secret.substr(0, secret.find_first_of("\r\n"));
    if (secret.empty()) return base::Status::Error("Arquivo do segredo TURN vazio.");
  }
  std::string list = urlsOption.empty() ? env("TARVELO_TURN_URLS") : urlsOption;

  auto settings = std::make_shared<turnSettings>();
  size_t at = 0;
  while (at < list.size()) {
    // Runs of separators are skipped, so doubled or trailing commas produce no empty URL.
    size_t start = list.find_first_not_of(", \t\r\n", at);
    if (start == std::string::npos) break;
    size_t end = list.find_first_of(", \t\r\n", start);
    if (end == std::string::npos) end = list.size();
    std::string url = list.substr(start, end - start);
    if (!goodURL(url)) {
      return base::Status::Error("URL TURN inválida (use turn: ou turns:): " + url.substr(0, kMaxTurnURLBytes));
    }
    if (settings->urls.size() == kMaxTurnURLs) {
      return base::Status::Error("URLs TURN demais (no máximo " + std::to_string(kMaxTurnURLs) + ").");
    }
    settings->urls.push_back(std::move(url));
    at = end;
  }
  if (secret.empty() && settings->urls.empty()) return base::Status::OK();
  if (secret.empty() || settings->urls.empty()) {
    return base::Status::Error("TARVELO_TURN_SECRET e TARVELO_TURN_URLS precisam vir juntos.");
  }
  settings->secret = std::move(secret);
  out = std::move(settings);
  return base::Status::OK();
}

std::string iceWithTurn(const boost::json::value& config, const turnSettings& turn, const turnCredential& c) {
  // Edits a copy, leaving the shared configuration as it was for the next credential.
  boost::json::value v = config;
  boost::json::object& o = v.as_object();
  boost::json::array urls;
  for (const std::string& u : turn.urls) urls.emplace_back(u);
  boost::json::object entry;
  entry["credential"] = c.credential;
  entry["urls"] = std::move(urls);
  entry["username"] = c.username;
  auto it = o.find("iceServers");
  if (it == o.end() || !it->value().is_array()) {
    o["iceServers"] = boost::json::array{std::move(entry)};
  } else {
    it->value().as_array().emplace_back(std::move(entry));
  }
  return base::toSortedJSON(v);
}

}  // namespace media
