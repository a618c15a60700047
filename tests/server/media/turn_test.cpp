/*
 * Checks the short-lived TURN logins handed to callers and the settings behind them. A credential
 * is computed from the shared secret and a username that contains its own expiry, so it can be
 * verified without storing it. The settings come from environment variables or from overriding
 * options, and are then merged into the ICE configuration as one more server entry. A lookup
 * function replaces the process environment, and a temporary folder holds the secret files.
 */
#include "server/media/turn.h"

#include <gtest/gtest.h>

#include <map>

#include <boost/json/parse.hpp>

#include "tests/support/temp_dir.h"

namespace {

// A missing variable reads as an empty string, the same as one set to nothing.
media::EnvLookup turnEnv(std::map<std::string, std::string> vars) {
  return [vars](const char* name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
}

// The username is the expiry in Unix seconds, a colon and the given name: 1767268800 + 4 * 3600 =
// 1767283200. The password depends on the secret and this username alone, so changing the expiry
// invalidates it.
TEST(TurnCredentials, UsernameCarriesTheExpiryAndTheCredentialIsTheHmacOfIt) {
  // 2026-01-01T12:00:00Z plus four hours; the credential as Python's hmac module computes it.
  media::turnCredential c = media::makeTurnCredential("geheim-do-coturn", 1767268800, "0123456789abcdef");
  EXPECT_EQ(c.username, "1767283200:0123456789abcdef");
  EXPECT_EQ(c.credential, "ubCackgonvnZNzp9uqBJPXCjvE0=");
  EXPECT_EQ(media::turnPassword("geheim-do-coturn", c.username), c.credential);
  // A secret that differs in its last letter must not give the same password.
  EXPECT_NE(media::turnPassword("geheim-do-coturM", c.username), c.credential);
  // The optional last argument replaces the four-hour lifetime: 100 + 60 = 160.
  EXPECT_EQ(media::makeTurnCredential("s", 100, "r", std::chrono::seconds(60)).username, "160:r");
}

TEST(TurnCredentials, SettingsComeTogetherOrNotAtAll) {
  support::TempDir dir;
  // Two lines, to show that the secret is the first line without its line break.
  const std::string secretFile = dir.write("segredo", "do-arquivo\nsegunda linha\n");
  // A file holding just a line break counts as empty and gives an error; it does not switch TURN
  // off silently.
  const std::string emptyFile = dir.write("vazio", "\n");
  // A secret file and a URL option win over the variables, as the row "options win" shows. URLs
  // may be separated by commas, spaces or tabs. A list of separators alone counts as no URLs, so
  // it fails with the same message as a secret without URLs.
  struct Case {
    const char* label;
    std::map<std::string, std::string> env;
    std::string file, urlsOption;
    std::string want;  // "none", an error text, or the secret followed by the URLs, "|"-separated
  } cases[] = {
      {"nothing", {}, "", "", "none"},
      {"both",
       {{"TARVELO_TURN_SECRET", "s3"}, {"TARVELO_TURN_URLS", " turn:t.example:3478?transport=udp, turns:t.example:443 "}},
       "", "", "s3|turn:t.example:3478?transport=udp|turns:t.example:443"},
      {"options win", {{"TARVELO_TURN_SECRET", "env"}, {"TARVELO_TURN_URLS", "turn:a"}}, secretFile, "turn:b\tturn:c",
       "do-arquivo|turn:b|turn:c"},
      {"secret alone", {{"TARVELO_TURN_SECRET", "s"}}, "", "", "TARVELO_TURN_SECRET e TARVELO_TURN_URLS precisam vir juntos."},
      {"urls alone", {{"TARVELO_TURN_URLS", "turn:a"}}, "", "", "TARVELO_TURN_SECRET e TARVELO_TURN_URLS precisam vir juntos."},
      {"only separators", {{"TARVELO_TURN_SECRET", "s"}, {"TARVELO_TURN_URLS", " , "}}, "", "",
       "TARVELO_TURN_SECRET e TARVELO_TURN_URLS precisam vir juntos."},
      {"stun url", {{"TARVELO_TURN_SECRET", "s"}, {"TARVELO_TURN_URLS", "turn:a,stun:b"}}, "", "",
       "URL TURN inválida (use turn: ou turns:): stun:b"},
      {"no host", {{"TARVELO_TURN_SECRET", "s"}, {"TARVELO_TURN_URLS", "turn:"}}, "", "",
       "URL TURN inválida (use turn: ou turns:): turn:"},
      {"quote", {{"TARVELO_TURN_SECRET", "s"}, {"TARVELO_TURN_URLS", "turn:a\"b"}}, "", "",
       "URL TURN inválida (use turn: ou turns:): turn:a\"b"},
      {"too many", {{"TARVELO_TURN_SECRET", "s"}, {"TARVELO_TURN_URLS", "turn:1,turn:2,turn:3,turn:4,turn:5,turn:6,turn:7,turn:8,turn:9"}},
       "", "", "URLs TURN demais (no máximo 8)."},
      {"missing file", {{"TARVELO_TURN_URLS", "turn:a"}}, dir.file("nada"), "", "Arquivo do segredo TURN ilegível."},
      {"empty file", {{"TARVELO_TURN_URLS", "turn:a"}}, emptyFile, "", "Arquivo do segredo TURN vazio."},
  };
  // Errors, a null result and real settings are reduced to one string. The URLs are joined in
  // order, so the comparison also covers their sequence.
  for (const Case& c : cases) {
    std::shared_ptr<const media::turnSettings> got;
    base::Status s = media::configuredTurn(turnEnv(c.env), c.file, c.urlsOption, got);
    std::string outcome;
    if (!s.ok()) {
      outcome = s.message();
      EXPECT_EQ(got, nullptr) << c.label;
    } else if (!got) {
      outcome = "none";
    } else {
      outcome = got->secret;
      for (const auto& u : got->urls) outcome += "|" + u;
    }
    EXPECT_EQ(outcome, c.want) << c.label;
  }
  std::shared_ptr<const media::turnSettings> got;
  // The URL has 5 + 300 = 305 characters and is refused for its length, since its prefix and
  // characters are acceptable.
  EXPECT_FALSE(media::configuredTurn(turnEnv({{"TARVELO_TURN_SECRET", "s"}, {"TARVELO_TURN_URLS", "turn:" + std::string(300, 'a')}}),
                                     "", "", got)
                   .ok());
}

// The TURN entry goes last, behind servers already listed, and holds its URLs as an array under
// one username and credential. Sorting applies to the whole document: sharedMedia comes first in
// the input and last in the output.
TEST(TurnCredentials, TheEntryGoesAfterTheFilesServersWithSortedKeys) {
  media::turnSettings turn{"segredo", {"turn:t.example:3478", "turns:t.example:443?transport=tcp"}};
  media::turnCredential c{"1767283200:ab", "Q1JFRA=="};
  EXPECT_EQ(media::iceWithTurn(boost::json::parse(R"({"sharedMedia":false,"iceServers":[{"urls":"stun:s.example"}]})"),
                               turn, c),
            R"({"iceServers":[{"urls":"stun:s.example"},{"credential":"Q1JFRA==","urls":["turn:t.example:3478",)"
            R"("turns:t.example:443?transport=tcp"],"username":"1767283200:ab"}],"sharedMedia":false})");
  // Without an iceServers list in the configuration, one is created to hold the TURN entry.
  EXPECT_EQ(media::iceWithTurn(boost::json::parse(R"({"sharedMedia":true})"), turn, c),
            R"({"iceServers":[{"credential":"Q1JFRA==","urls":["turn:t.example:3478",)"
            R"("turns:t.example:443?transport=tcp"],"username":"1767283200:ab"}],"sharedMedia":true})");
}

}  // namespace
