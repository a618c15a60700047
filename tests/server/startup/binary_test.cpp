// Start-up of the real executable: command line, modes, data files, ICE file, listener.
#include <algorithm>
#include <csignal>
#include <filesystem>
#include <memory>
#include <regex>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "tests/support/child.h"
#include "tests/support/http_client.h"
#include "tests/support/system.h"
#include "tests/support/temp_dir.h"

namespace {

using support::Child;
using support::httpGet;
using support::TempDir;

// A clean environment: no display (so a window cannot open), no media server, and the
// configuration folder inside the test's own folder.
std::map<std::string, std::string> cleanEnv(const TempDir& dir) {
  return {{"HOME", dir.file("home")}, {"PATH", "/usr/bin:/bin"}, {"LANG", "C.UTF-8"}};
}

// The message of `err` when it is exactly one dated line, else "".
std::string fatalMessage(const std::string& err) {
  static const std::regex dated(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ([^\r\n]+))" +
                                 std::string(support::kTextLineEnd));
  std::smatch m;
  return std::regex_match(err, m, dated) ? m[1].str() : "";
}

// True when `err` is exactly one dated line holding `message`.
bool isFatalLine(const std::string& err, const std::string& message) { return fatalMessage(err) == message; }

// Without a display the window cannot open.
const char kNoWindow[] = "Não foi possível inicializar a janela do Tarvelo";

int portOf(const std::string& line) {
  static const std::regex re(R"(Tarvelo: http://127\.0\.0\.1:(\d+))");
  std::smatch m;
  if (!std::regex_match(line, m, re)) return 0;
  return std::stoi(m[1]);
}

TEST(Binary, UsageExitCodes) {
  TempDir dir;
  for (const char* help : {"-h", "--help", "-help"}) {
    Child c(TARVELO_BINARY, {help}, cleanEnv(dir));
    EXPECT_EQ(c.wait(), 0) << help;
    EXPECT_NE(c.out().find("endereço HTTP"), std::string::npos) << help;
  }
  const std::vector<std::vector<std::string>> bad = {
      {"--bogus"}, {"--no-open=talvez"}, {"--listen"}, {"--no-open", "--data"}};
  for (const auto& args : bad) {
    Child c(TARVELO_BINARY, args, cleanEnv(dir));
    EXPECT_EQ(c.wait(), 2) << args[0];
    EXPECT_NE(c.err().find("--skip-update-once"), std::string::npos) << c.err();
    EXPECT_EQ(c.out(), "");
  }
}

TEST(Binary, ConnectRefusesAnythingButHttpsWithAHost) {
  TempDir dir;
  for (const char* url : {"http://tarvelo.example/", "https://ana@tarvelo.example/", "https:///sala",
                          "https://ana:x@tarvelo.example/", "ftp://tarvelo.example/"}) {
    // --connect wins over the server options, so those never start a server.
    Child c(TARVELO_BINARY, {"--no-open", "--connect", url, "--listen=127.0.0.1:0"}, cleanEnv(dir));
    EXPECT_EQ(c.wait(), 1) << url;
    EXPECT_TRUE(isFatalLine(c.err(), "Informe uma URL HTTPS válida.")) << url << ": " << c.err();
    EXPECT_EQ(c.out(), "") << url;
  }
  EXPECT_FALSE(std::filesystem::exists(dir.file("home/.config/Tarvelo")));
}

TEST(Binary, AcceptedRemoteUrlReachesTheWindow) {
  // Without a display the window cannot open: what shows is that the URL passed its
  // check, no server started and no file was touched.
  TempDir dir;
  const std::vector<std::vector<std::string>> runs = {
      {"--connect=HTTPS://tarvelo.example/"}, {"--connect", "https://tarvelo.example/", "--stdio"}, {}};
  for (const auto& args : runs) {
    Child c(TARVELO_BINARY, args, cleanEnv(dir));
    int status = c.wait();
    EXPECT_EQ(status, 1) << ::testing::PrintToString(args);
    EXPECT_TRUE(isFatalLine(c.err(), kNoWindow)) << c.err();
    EXPECT_EQ(c.out().find("Tarvelo: http://"), std::string::npos);
  }
  EXPECT_FALSE(std::filesystem::exists(dir.file("home/.config/Tarvelo")));
}

TEST(Binary, ListenOnPortZeroPrintsTheRealAddressAndServes) {
  TempDir dir;
  Child c(TARVELO_BINARY, {"--no-open", "--listen=127.0.0.1:0"}, cleanEnv(dir));
  std::string line = c.firstLine();
  int port = portOf(line);
  ASSERT_GT(port, 0) << "stdout: " << line << " stderr: " << c.err();

  auto rtc = httpGet(port, "/rtc.json");
  EXPECT_EQ(rtc.status, 200);
  EXPECT_EQ(rtc.body, R"({"iceServers":[],"sharedMedia":false})");
  EXPECT_NE(rtc.head.find("Cache-Control: no-store"), std::string::npos) << rtc.head;
  EXPECT_NE(rtc.head.find("Content-Security-Policy: default-src 'self';"), std::string::npos) << rtc.head;

  auto page = httpGet(port, "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("/assets/"), std::string::npos);

  // --no-open without --data keeps everything in memory.
  EXPECT_FALSE(std::filesystem::exists(dir.file("home/.config")));
}

TEST(Binary, MediaServerSettingsReachRtcJsonAndThePolicy) {
  TempDir dir;
  auto env = cleanEnv(dir);
  env["TARVELO_SFU_URL"] = "wss://projeto.livekit.cloud";
  env["TARVELO_SFU_KEY"] = "chave";
  env["TARVELO_SFU_SECRET"] = "0123456789abcdef0123456789abcdef";
  Child c(TARVELO_BINARY, {"--no-open", "--listen=127.0.0.1:0"}, env);
  int port = portOf(c.firstLine());
  ASSERT_GT(port, 0) << c.err();
  auto rtc = httpGet(port, "/rtc.json");
  EXPECT_EQ(rtc.body, R"({"iceServers":[],"sharedMedia":true})");
  EXPECT_NE(rtc.head.find("; connect-src 'self' wss://projeto.livekit.cloud https://projeto.livekit.cloud"
                          " https://*.livekit.cloud wss://*.livekit.cloud\r\n"),
            std::string::npos)
      << rtc.head;

  // A media server setting that does not hold stops the start with its message.
  env["TARVELO_SFU_SECRET"] = "curto";
  Child bad(TARVELO_BINARY, {"--no-open", "--listen=127.0.0.1:0"}, env);
  EXPECT_EQ(bad.wait(), 1);
  EXPECT_TRUE(isFatalLine(bad.err(),
                          "Configure TARVELO_SFU_KEY e TARVELO_SFU_SECRET com pelo menos 32 caracteres no segredo"))
      << bad.err();
  EXPECT_EQ(bad.out(), "");
}

TEST(Binary, RtcFile) {
  TempDir dir;
  std::string good = dir.write("ice.json", R"({"iceServers":[{"urls":"stun:a"}],"sharedMedia":true})");
  {
    Child c(TARVELO_BINARY, {"--no-open", "--listen=127.0.0.1:0", "--rtc", good}, cleanEnv(dir));
    int port = portOf(c.firstLine());
    ASSERT_GT(port, 0) << c.err();
    EXPECT_EQ(httpGet(port, "/rtc.json").body, R"({"iceServers":[{"urls":"stun:a"}],"sharedMedia":false})");
    // Any method is answered.
    EXPECT_EQ(support::httpRequest(port, "DELETE", "/rtc.json").status, 200);
  }
  struct Case {
    const char* content;
    const char* message;
  };
  const Case cases[] = {
      {"[]", "O arquivo ICE precisa conter um objeto JSON."},
      {"null", "O arquivo ICE precisa conter um objeto JSON."},
      {"{\"iceServers\": [", "Arquivo ICE inválido."},
  };
  for (const Case& k : cases) {
    std::string f = dir.write("bad.json", k.content);
    Child c(TARVELO_BINARY, {"--no-open", "--listen=127.0.0.1:0", "--rtc=" + f}, cleanEnv(dir));
    EXPECT_EQ(c.wait(), 1) << k.content;
    EXPECT_TRUE(isFatalLine(c.err(), k.message)) << k.content << ": " << c.err();
    EXPECT_EQ(c.out(), "");
  }
  Child c(TARVELO_BINARY, {"--no-open", "--rtc", dir.file("absent.json")}, cleanEnv(dir));
  EXPECT_EQ(c.wait(), 1);
  EXPECT_TRUE(isFatalLine(c.err(), "Arquivo ICE inválido.")) << c.err();
}

TEST(Binary, RoomsFile) {
  TempDir dir;
  {
    std::string f = dir.write("null.json", "null");
    Child c(TARVELO_BINARY, {"--no-open", "--listen=127.0.0.1:0", "--data", f}, cleanEnv(dir));
    EXPECT_EQ(c.wait(), 1);
    EXPECT_TRUE(isFatalLine(c.err(), "Arquivo de servidores inválido")) << c.err();
  }
  {
    // An absent file starts an empty server and is not created just by starting.
    Child c(TARVELO_BINARY, {"--no-open", "--listen=127.0.0.1:0", "--data=" + dir.file("novo.json")},
            cleanEnv(dir));
    ASSERT_GT(portOf(c.firstLine()), 0) << c.err();
    EXPECT_FALSE(std::filesystem::exists(dir.file("novo.json")));
  }
  {
    std::filesystem::create_directories(dir.file("pasta.json"));
    Child c(TARVELO_BINARY, {"--no-open", "--data=" + dir.file("pasta.json")}, cleanEnv(dir));
    EXPECT_EQ(c.wait(), 1);
    EXPECT_TRUE(isFatalLine(c.err(), support::folderReadError(dir.file("pasta.json")))) << c.err();
  }
}

TEST(Binary, BrokenAccountsSessionsOrFriendsFileStopsTheStart) {
  struct Case {
    const char* file;
    const char* content;
    const char* message;
  } cases[] = {
      {"dados.json.contas", "null", "arquivo de contas inválido"},
      {"dados.json.contas", "{\"a\":", "arquivo de contas inválido"},
      {"dados.json.contas.sessoes", "[1", "arquivo de sessões inválido"},
      {"dados.json.amizades", "{\"a\":", "arquivo de amizades inválido: "},  // then the parser's words
  };
  for (const Case& k : cases) {
    TempDir dir;
    if (std::string(k.file) == "dados.json.contas.sessoes") dir.write("dados.json.contas", "{}");
    dir.write(k.file, k.content);
    Child c(TARVELO_BINARY, {"--no-open", "--listen=127.0.0.1:0", "--data=" + dir.file("dados.json")},
            cleanEnv(dir));
    EXPECT_EQ(c.wait(), 1) << k.file << " " << k.content;
    std::string message = fatalMessage(c.err());
    if (std::string(k.message).back() == ' ') message = message.substr(0, std::string(k.message).size());
    EXPECT_EQ(message, k.message) << k.file << " " << k.content << ": " << c.err();
    EXPECT_EQ(c.out(), "") << k.file;
  }
}

// The session cookie is Secure exactly when a media server is configured with a wss: URL.
TEST(Binary, SecureCookieFollowsTheMediaServerUrl) {
  struct Case {
    const char* url;
    bool secure;
  } cases[] = {{"", false}, {"wss://projeto.livekit.cloud", true}, {"ws://127.0.0.1:7880", false}};
  for (const Case& k : cases) {
    TempDir dir;
    auto env = cleanEnv(dir);
    if (*k.url) {
      env["TARVELO_SFU_URL"] = k.url;
      env["TARVELO_SFU_KEY"] = "chave";
      env["TARVELO_SFU_SECRET"] = "0123456789abcdef0123456789abcdef";
    }
    Child c(TARVELO_BINARY, {"--no-open", "--listen=127.0.0.1:0"}, env);
    int port = portOf(c.firstLine());
    ASSERT_GT(port, 0) << k.url;
    auto reply = support::httpRequest(
        port, "POST", "/account", "Content-Type: application/json\r\nSec-Fetch-Site: same-origin\r\n",
        R"({"action":"register","email":"ana@exemplo.com","password":"senha-segura-123","name":"Ana","tag":"0420"})");
    ASSERT_EQ(reply.status, 200) << k.url << " " << reply.body;
    std::string cookie = reply.header("Set-Cookie");
    ASSERT_EQ(cookie.rfind("tarvelo_session=", 0), 0u) << cookie;
    EXPECT_EQ(cookie.find("; Secure") != std::string::npos, k.secure) << k.url << ": " << cookie;
  }
}

// POST /account with a JSON body, as the web client sends it; `cookie` is "name=value" or "".
support::HttpReply account(int port, const std::string& json, const std::string& cookie = "") {
  std::string headers = "Content-Type: application/json\r\nSec-Fetch-Site: same-origin\r\n";
  if (!cookie.empty()) headers += "Cookie: " + cookie + "\r\n";
  return support::httpRequest(port, "POST", "/account", headers, json);
}

// "tarvelo_session=<token>" from a reply that set the session cookie, else "".
std::string sessionCookie(const support::HttpReply& reply) {
  std::string set = reply.header("Set-Cookie");
  if (set.rfind("tarvelo_session=", 0) != 0) return "";
  return set.substr(0, set.find(';'));
}

// TURN settings: a signed-in browser gets credentials in /rtc.json, everyone else the file's
// bytes; the secret shows nowhere, and settings that do not hold stop the start.
TEST(Binary, TurnCredentialsInRtcJson) {
  TempDir dir;
  const std::string ice = dir.write("ice.json", R"({"iceServers":[{"urls":"stun:198.51.100.1:3478"}]})");
  const std::string plain = R"({"iceServers":[{"urls":"stun:198.51.100.1:3478"}],"sharedMedia":false})";
  const std::string secret = "segredo-compartilhado-9f1c";
  const std::string secretFile = dir.write("turn-secret", secret + "\n");
  struct Way {
    const char* label;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
  } ways[] = {
      {"environment", {}, {{"TARVELO_TURN_SECRET", secret}, {"TARVELO_TURN_URLS", "turn:198.51.100.1:3478"}}},
      {"options", {"--turn-secret-file=" + secretFile, "--turn-urls", "turn:198.51.100.1:3478"}, {}},
  };
  for (const Way& way : ways) {
    auto env = cleanEnv(dir);
    env.insert(way.env.begin(), way.env.end());
    std::vector<std::string> args = {"--no-open", "--listen=127.0.0.1:0", "--rtc=" + ice};
    args.insert(args.end(), way.args.begin(), way.args.end());
    Child c(TARVELO_BINARY, args, env);
    int port = portOf(c.firstLine());
    ASSERT_GT(port, 0) << way.label << c.err();
    auto anonymous = httpGet(port, "/rtc.json");
    EXPECT_EQ(anonymous.body, plain) << way.label;
    std::string cookie = sessionCookie(account(
        port, R"({"action":"register","email":")" + std::string(way.label) +
                  R"(@exemplo.com","password":"senha-segura-123","name":"Ana","tag":"0420"})"));
    ASSERT_FALSE(cookie.empty()) << way.label;
    auto signedIn = support::httpRequest(port, "GET", "/rtc.json", "Cookie: " + cookie + "\r\n");
    EXPECT_EQ(signedIn.status, 200);
    EXPECT_EQ(signedIn.header("Cache-Control"), "no-store");
    EXPECT_EQ(signedIn.body.rfind(R"({"iceServers":[{"urls":"stun:198.51.100.1:3478"},{"credential":")", 0), 0u)
        << signedIn.body;
    EXPECT_NE(signedIn.body.find(R"("urls":["turn:198.51.100.1:3478"],"username":")"), std::string::npos)
        << signedIn.body;
    EXPECT_EQ(signedIn.body.find(secret), std::string::npos);
    c.kill();
    c.wait();
    EXPECT_EQ(c.out().find(secret), std::string::npos);
    EXPECT_EQ(c.err().find(secret), std::string::npos);
  }

  struct Bad {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    const char* message;
  } bad[] = {
      {{}, {{"TARVELO_TURN_SECRET", secret}}, "TARVELO_TURN_SECRET e TARVELO_TURN_URLS precisam vir juntos."},
      {{"--turn-urls=stun:a"}, {{"TARVELO_TURN_SECRET", secret}}, "URL TURN inválida (use turn: ou turns:): stun:a"},
      {{"--rtc=" + dir.write("odd.json", R"({"iceServers":"stun:a"})")},
       {{"TARVELO_TURN_SECRET", secret}, {"TARVELO_TURN_URLS", "turn:a"}},
       "O arquivo ICE precisa de uma lista iceServers para receber o servidor TURN."},
  };
  for (const Bad& b : bad) {
    auto env = cleanEnv(dir);
    env.insert(b.env.begin(), b.env.end());
    std::vector<std::string> args = {"--no-open", "--listen=127.0.0.1:0"};
    args.insert(args.end(), b.args.begin(), b.args.end());
    Child c(TARVELO_BINARY, args, env);
    EXPECT_EQ(c.wait(), 1) << b.message;
    EXPECT_TRUE(isFatalLine(c.err(), b.message)) << c.err();
    EXPECT_EQ(c.err().find(secret), std::string::npos);
  }
}

// --metrics: a second listener with /metrics and /healthz that counts what the main one
// answers; a non-loopback address needs --metrics-public.
TEST(Binary, MetricsListener) {
  TempDir dir;
  {
    Child c(TARVELO_BINARY, {"--no-open", "--listen=127.0.0.1:0", "--metrics=0.0.0.0:0"}, cleanEnv(dir));
    EXPECT_EQ(c.wait(), 1);
    EXPECT_TRUE(isFatalLine(c.err(),
                            "O endereço de --metrics não é local (127.0.0.1, [::1] ou localhost); use "
                            "--metrics-public para servir as métricas em outro endereço."))
        << c.err();
    EXPECT_EQ(c.out(), "");
  }
  {
    Child c(TARVELO_BINARY, {"--no-open", "--listen=127.0.0.1:0", "--metrics=0.0.0.0:0", "--metrics-public"},
            cleanEnv(dir));
    ASSERT_GT(portOf(c.firstLine()), 0) << c.err();
  }
  dir.write("dados/.keep", "");
  Child c(TARVELO_BINARY,
          {"--no-open", "--listen=127.0.0.1:0", "--metrics", "127.0.0.1:0", "--data=" + dir.file("dados/s.json")},
          cleanEnv(dir));
  int port = portOf(c.firstLine());
  ASSERT_GT(port, 0) << c.err();
  std::smatch m;
  // The metrics line follows the first one, and may come a moment later through the pipe.
#ifdef _WIN32
  const std::string out = c.waitForOutput("/metrics\r\n");
#else
  const std::string out = c.waitForOutput("/metrics\n");
#endif
  ASSERT_TRUE(std::regex_search(out, m, std::regex("\nMétricas: http://127\\.0\\.0\\.1:(\\d+)/metrics\r?\n")))
      << out;
  const int metricsPort = std::stoi(m[1]);
  EXPECT_EQ(httpGet(port, "/rtc.json").status, 200);
  EXPECT_EQ(httpGet(port, "/nada").status, 404);
  auto metrics = httpGet(metricsPort, "/metrics");
  EXPECT_EQ(metrics.status, 200);
  EXPECT_NE(metrics.body.find("\ntarvelo_http_requests_total{route=\"rtc.json\",status=\"200\"} 1\n"),
            std::string::npos)
      << metrics.body;
  EXPECT_NE(metrics.body.find("\ntarvelo_http_requests_total{route=\"web\",status=\"404\"} 1\n"), std::string::npos);
  EXPECT_NE(metrics.body.find("\ntarvelo_rooms 0\n"), std::string::npos);
  // The main listener does not serve the metrics, and the metrics listener nothing else.
  EXPECT_EQ(httpGet(port, "/metrics").status, 404);
  EXPECT_EQ(httpGet(metricsPort, "/rtc.json").status, 404);
  auto health = httpGet(metricsPort, "/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "ok\n");
#ifndef _WIN32
  // (Windows does not let a folder be removed while the server holds its journals open.)
  std::filesystem::remove_all(dir.file("dados"));
  health = httpGet(metricsPort, "/healthz");
  EXPECT_EQ(health.status, 503);
  EXPECT_EQ(health.body.rfind("data folder not writable", 0), 0u) << health.body;
#endif
}

// The sessions file cannot be written (a folder stands where its temporary goes) while the
// accounts file can: the registration is answered with the session message and no cookie, the
// browser's previous session stays, and the account, already saved, is a whole one: the e-mail
// is taken, and it signs in once sessions can be written again, also after a restart. (The files
// are written whole after every change here, so a folder can break one; the journal's failures
// are tested in tests/server/accounts.)
TEST(Binary, RegistrationWhoseSessionCannotBeWritten) {
  TempDir dir;
  const std::string data = dir.file("dados.json");
  const std::vector<std::string> args = {"--no-open", "--listen=127.0.0.1:0", "--data=" + data};
  auto env = cleanEnv(dir);
  env["TARVELO_FOLD_EACH_CHANGE"] = "1";
  const char kAna[] = R"({"action":"register","email":"ana@exemplo.com","password":"senha-da-ana-1","name":"Ana","tag":"0420"})";
  const char kBia[] = R"({"action":"register","email":"bia@exemplo.com","password":"senha-da-bia-1","name":"Bia","tag":"0007"})";
  const char kBiaLogin[] = R"({"action":"login","email":"bia@exemplo.com","password":"senha-da-bia-1"})";
  const char kMe[] = R"({"action":"me"})";

  auto first = std::make_unique<Child>(TARVELO_BINARY, args, env);
  int port = portOf(first->firstLine());
  ASSERT_GT(port, 0) << first->err();
  auto ana = account(port, kAna);
  ASSERT_EQ(ana.status, 200) << ana.body;
  const std::string anaCookie = sessionCookie(ana);
  ASSERT_NE(anaCookie, "") << ana.head;
  const std::string anaObject = ana.body;

  std::filesystem::create_directory(data + ".contas.sessoes.tmp");
  const std::string sessionsBefore = support::readFile(data + ".contas.sessoes");
  ASSERT_NE(sessionsBefore, "");
  auto bia = account(port, kBia, anaCookie);
  EXPECT_EQ(bia.status, 500);
  EXPECT_EQ(bia.body, "{\"error\":\"Não foi possível manter sua sessão. Tente novamente.\"}\n");
  EXPECT_EQ(bia.header("Set-Cookie"), "") << bia.head;
  EXPECT_EQ(support::readFile(data + ".contas.sessoes"), sessionsBefore);
  // The browser is still signed in as Ana.
  EXPECT_EQ(account(port, kMe, anaCookie).body, anaObject);
  // The account was saved whole: its e-mail is taken and the file holds its name and tag.
  const std::string accounts = support::readFile(data + ".contas");
  EXPECT_NE(accounts.find(R"("bia@exemplo.com":{"ID":")"), std::string::npos) << accounts;
  EXPECT_NE(accounts.find(R"("Email":"bia@exemplo.com","Name":"Bia","tag":"0007","passwordHash":")"),
            std::string::npos)
      << accounts;
  auto again = account(port, kBia);
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, "{\"error\":\"Esse e-mail já tem conta. Use Entrar.\"}\n");

  // Once the sessions file can be written, Bia signs in.
  std::filesystem::remove(data + ".contas.sessoes.tmp");
  auto login = account(port, kBiaLogin);
  ASSERT_EQ(login.status, 200) << login.body;
  const std::string biaObject = login.body;
  EXPECT_NE(biaObject.find(R"(","name":"Bia","tag":"0007"})"), std::string::npos) << biaObject;
  EXPECT_EQ(account(port, kMe, sessionCookie(login)).body, biaObject);
  first.reset();

  // A restart reads the same accounts: both sign in, and Ana's session still holds.
  Child second(TARVELO_BINARY, args, env);
  port = portOf(second.firstLine());
  ASSERT_GT(port, 0) << second.err();
  EXPECT_EQ(account(port, kMe, anaCookie).body, anaObject);
  auto later = account(port, kBiaLogin);
  EXPECT_EQ(later.status, 200) << later.body;
  EXPECT_EQ(later.body, biaObject);
}

#ifndef _WIN32
// SIGTERM stops the headless server cleanly: every journal is folded into its file and removed,
// and the process still ends by the signal. --check-data then finds whole files and no journal.
TEST(Binary, TermFoldsTheJournalsAndLeavesNone) {
  TempDir dir;
  const std::string data = dir.file("dados.json");
  Child c(TARVELO_BINARY, {"--no-open", "--listen=127.0.0.1:0", "--data=" + data}, cleanEnv(dir));
  int port = portOf(c.firstLine());
  ASSERT_GT(port, 0) << c.err();
  auto ana = account(port, R"({"action":"register","email":"ana@exemplo.com","password":"senha-da-ana-1","name":"Ana","tag":"0420"})");
  ASSERT_EQ(ana.status, 200) << ana.body;
  EXPECT_TRUE(std::filesystem::exists(data + ".contas.diario"));
  EXPECT_FALSE(std::filesystem::exists(data + ".contas"));
  c.sendSignal(SIGTERM);
  EXPECT_EQ(c.wait(), -1);
  EXPECT_TRUE(c.crashed()) << "ended by the signal";
  for (const char* journal : {".diario", ".contas.diario", ".contas.sessoes.diario"})
    EXPECT_FALSE(std::filesystem::exists(data + journal)) << journal;
  EXPECT_NE(support::readFile(data + ".contas").find(R"("ana@exemplo.com":{"ID":")"), std::string::npos);
  EXPECT_EQ(boost::json::parse(support::readFile(data + ".contas.sessoes")).as_object().size(), 1u);

  Child check(TARVELO_BINARY, {"--check-data", "--data=" + data}, cleanEnv(dir));
  EXPECT_EQ(check.wait(), 0) << check.err();
  EXPECT_NE(check.out().find("dados.json.contas: 1 contas; sem diário\n"), std::string::npos) << check.out();
  EXPECT_NE(check.out().find("Dados íntegros.\n"), std::string::npos) << check.out();
}
#endif

const char kOldRooms[] = "{\"k1\":  {\"Name\": \"Sala antiga\"}}\n";

TEST(Binary, MigratesThePreviousInstallationsRoomsFile) {
  // Local mode uses the default data path; the window then fails without a display,
  // after the listener was up.
  TempDir dir;
  auto env = cleanEnv(dir);
  env["XDG_CONFIG_HOME"] = dir.file("xdg");
  dir.write("xdg/Lumbrev/servidores.json", kOldRooms);
  Child c(TARVELO_BINARY, {"--local", "--listen=127.0.0.1:0"}, env);
  EXPECT_GT(portOf(c.firstLine()), 0) << c.err();
  EXPECT_EQ(c.wait(), 1);
  EXPECT_TRUE(isFatalLine(c.err(), kNoWindow)) << c.err();
  EXPECT_EQ(support::readFile(dir.file("xdg/Tarvelo/servidores.json")), kOldRooms);
  EXPECT_EQ(support::readFile(dir.file("xdg/Lumbrev/servidores.json")), kOldRooms);

  // Without XDG_CONFIG_HOME the folder is ~/.config.
  TempDir home;
  home.write("home/.config/Lumbrev/servidores.json", kOldRooms);
  Child h(TARVELO_BINARY, {"--local", "--listen=127.0.0.1:0"}, cleanEnv(home));
  EXPECT_GT(portOf(h.firstLine()), 0) << h.err();
  h.wait();
  EXPECT_EQ(support::readFile(home.file("home/.config/Tarvelo/servidores.json")), kOldRooms);

  // An invalid previous file stops the start.
  TempDir broken;
  broken.write("home/.config/Lumbrev/servidores.json", "null");
  Child b(TARVELO_BINARY, {"--local", "--listen=127.0.0.1:0"}, cleanEnv(broken));
  EXPECT_EQ(b.wait(), 1);
  EXPECT_TRUE(isFatalLine(b.err(), "Arquivo de servidores anterior inválido")) << b.err();
  EXPECT_EQ(b.out(), "");
}

TEST(Binary, StdioAnswersOnStandardOutputAndEndsWithTheInput) {
  TempDir dir;
  const std::string requests =
      "{\"ID\":1,\"Method\":\"GET\",\"Path\":\"/rtc.json\"}\n"
      "{\"ID\":2,\"Method\":\"GET\",\"Path\":\"/nowhere\"}\n";
  // A listen address off 127.0.0.1 turns the Host check off, as a front would run it.
  Child c(TARVELO_BINARY, {"--stdio", "--listen=0.0.0.0:8744"}, cleanEnv(dir), requests);
  EXPECT_EQ(c.wait(), 1);
  EXPECT_TRUE(isFatalLine(c.err(), "fim da entrada padrão")) << c.err();
  // Two answers, one per line, and nothing else (no address line: nothing listens).
  ASSERT_EQ(std::count(c.out().begin(), c.out().end(), '\n'), 2) << c.out();
  EXPECT_EQ(c.out().find("Tarvelo: http://"), std::string::npos);
  EXPECT_EQ(c.out().rfind("{\"ID\":1,\"Status\":200,", 0), 0u) << c.out();
  // {"iceServers":[],"sharedMedia":false} in Base64.
  EXPECT_NE(c.out().find("eyJpY2VTZXJ2ZXJzIjpbXSwic2hhcmVkTWVkaWEiOmZhbHNlfQ=="), std::string::npos) << c.out();
  EXPECT_NE(c.out().find("{\"ID\":2,\"Status\":404,"), std::string::npos) << c.out();

  // Serving the local window's address, the Host check refuses the hostless request.
  Child local(TARVELO_BINARY, {"--stdio", "--data=" + dir.file("x.json")}, cleanEnv(dir), requests);
  EXPECT_EQ(local.wait(), 1);
  EXPECT_EQ(local.out().rfind("{\"ID\":1,\"Status\":400,", 0), 0u) << local.out();
}

TEST(Binary, StdioWithoutNoOpenUsesTheDefaultDataFolder) {
  TempDir dir;
  Child c(TARVELO_BINARY, {"--stdio", "--listen=0.0.0.0:8744"}, cleanEnv(dir), "{\"ID\":1,\"Path\":\"/rtc.json\"}\n");
  EXPECT_EQ(c.wait(), 1);
  EXPECT_NE(c.out().find("\"Status\":200"), std::string::npos) << c.out();
  EXPECT_TRUE(std::filesystem::is_directory(dir.file("home/.config/Tarvelo")));
}

// Every shared object the loader reports (LD_DEBUG=files) in `log`, by file name.
std::vector<std::string> loadedObjects(const std::string& log) {
  static const std::regex file(R"(file=(\S+) \[)");
  std::vector<std::string> names;
  for (std::sregex_iterator it(log.begin(), log.end(), file), end; it != end; ++it) names.push_back((*it)[1]);
  return names;
}

bool isGuiLibrary(const std::string& path) {
  static const std::regex gui(R"((^|/)lib(gtk|gdk|webkit2gtk|javascriptcoregtk|X11|Xrandr|Xext|xcb|wayland|cairo|pango|atk|soup)[-.0-9_])");
  return std::regex_search(path, gui);
}

TEST(Binary, HeadlessModesLoadNoGuiLibrary) {
  // The window layer and the libraries it needs are loaded only when a window opens.
  TempDir dir;
  auto env = cleanEnv(dir);
  env["LD_DEBUG"] = "files";
  env["DISPLAY"] = ":0";  // a display being there changes nothing

  auto checkLog = [](const std::string& mode, const std::string& log) {
    auto objects = loadedObjects(log);
    // The log must be the loader's, or the check below proves nothing.
    EXPECT_TRUE(std::any_of(objects.begin(), objects.end(),
                            [](const std::string& o) { return o.find("libcrypto.so") != std::string::npos; }))
        << mode << ": " << log.substr(0, 2000);
    for (const auto& o : objects) EXPECT_FALSE(isGuiLibrary(o)) << mode << " loaded " << o;
  };

  {
    Child c(TARVELO_BINARY, {"--help"}, env);
    EXPECT_EQ(c.wait(), 0);
    checkLog("--help", c.err());
  }
  {
    Child c(TARVELO_BINARY, {"--stdio", "--no-open"}, env, "{\"ID\":1,\"Path\":\"/rtc.json\"}\n");
    EXPECT_EQ(c.wait(), 1);
    EXPECT_NE(c.out().find("\"Status\":200"), std::string::npos) << c.out();
    checkLog("--stdio", c.err());
  }
  {
    Child c(TARVELO_BINARY, {"--no-open", "--listen=127.0.0.1:0"}, env);
    int port = portOf(c.firstLine());
    ASSERT_GT(port, 0) << c.err();
    EXPECT_EQ(httpGet(port, "/").status, 200);
    c.kill();
    checkLog("--no-open", c.err());
  }
}

TEST(Binary, GuiLibraryNamesAreRecognised) {
  // The matcher above must see the libraries a window maps, and only those.
  for (const char* gui : {"/usr/lib/x86_64-linux-gnu/libgtk-3.so.0", "libwebkit2gtk-4.1.so.0", "libX11.so.6",
                          "/lib/libgdk-3.so.0.2406.32", "libXrandr.so.2", "libjavascriptcoregtk-4.1.so.0"})
    EXPECT_TRUE(isGuiLibrary(gui)) << gui;
  for (const char* other : {"/usr/lib/x86_64-linux-gnu/libcrypto.so.3", "libcurl.so.4", "libxcrypt.so.1",
                            "libcrypt.so.1", "libpng16.so.16", "libglib-2.0.so.0"})
    EXPECT_FALSE(isGuiLibrary(other)) << other;
}

TEST(Binary, ListenErrorIsFatal) {
  TempDir dir;
  Child c(TARVELO_BINARY, {"--no-open", "--listen=256.0.0.1:99999"}, cleanEnv(dir));
  EXPECT_EQ(c.wait(), 1);
  // The resolver's own words follow the address.
  EXPECT_EQ(fatalMessage(c.err()).rfind("listen tcp 256.0.0.1:99999: ", 0), 0u) << c.err();
  EXPECT_EQ(c.out(), "");
}

}  // namespace
