// The real executable in stdio mode, fed through its standard input.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "base/codec.h"
#include "tests/server/stdio/answer_body.h"
#include "tests/support/child.h"
#include "tests/support/temp_dir.h"

namespace {

namespace json = boost::json;
namespace fs = std::filesystem;

struct ChildRun {
  int status = -2;  // exit status; -1 when killed or died of a signal
  std::string out, err;
};

class BinaryStdio : public ::testing::Test {
 protected:
  support::TempDir tmp{"tarvelo-stdio"};
  fs::path dir = tmp.path();

  // Runs the binary with `args`, `input` on its standard input; a clean environment whose
  // home and configuration folder are inside the test folder.
  ChildRun run(const std::vector<std::string>& args, const std::string& input,
               std::map<std::string, std::string> env = {}) {
    env["HOME"] = (dir / "home").string();
    env["XDG_CONFIG_HOME"] = (dir / "config").string();
    env["PATH"] = "/usr/bin:/bin";
    support::Child c(TARVELO_BINARY, args, env, input);
    ChildRun r;
    r.status = c.wait();
    r.out = c.out();
    r.err = c.err();
    return r;
  }
};

std::vector<json::value> answers(const std::string& out) {
  std::vector<json::value> list;
  size_t start = 0;
  while (start < out.size()) {
    size_t lf = out.find('\n', start);
    if (lf == std::string::npos) lf = out.size();
    list.push_back(json::parse(out.substr(start, lf - start)));
    start = lf + 1;
  }
  return list;
}

using stdio_test::body;

TEST_F(BinaryStdio, RtcJsonAndOrderAndExitStatus) {
  ChildRun r = run({"--stdio", "--no-open"},
              "{\"ID\":7,\"Method\":\"GET\",\"Path\":\"/rtc.json\"}\n"
              "{\"ID\":1,\"Path\":\"//x\"}\r\n"
              "{\"ID\":3,\"Path\":\"/rtc.json\"}\n");
  EXPECT_EQ(r.status, 1) << r.err;
  auto list = answers(r.out);
  ASSERT_EQ(list.size(), 3u) << r.out;
  EXPECT_EQ(list[0].at("ID").as_int64(), 7);
  EXPECT_EQ(list[0].at("Status").as_int64(), 200);
  const json::object& h = list[0].at("Header").as_object();
  EXPECT_EQ(json::serialize(h.at("Content-Type")), R"(["application/json"])");
  for (const char* name : {"X-Frame-Options", "Permissions-Policy", "X-Content-Type-Options", "Referrer-Policy",
                           "Content-Security-Policy"}) {
    EXPECT_TRUE(h.contains(name)) << name;
  }
  // Sorted canonical names.
  std::string previous;
  for (const auto& [name, values] : h) {
    EXPECT_LT(previous, std::string(name));
    previous = name;
  }
  EXPECT_EQ(json::parse(body(list[0])), json::parse(R"({"iceServers":[],"sharedMedia":false})"));
  EXPECT_EQ(r.out.substr(r.out.find('\n') + 1, r.out.find('\n', r.out.find('\n') + 1) - r.out.find('\n') - 1),
            R"({"ID":1,"Status":400,"Header":null,"Body":null})");
  EXPECT_EQ(list[2].at("ID").as_int64(), 3);
  // Nothing but the answers on standard output; no data files without --data.
  EXPECT_FALSE(fs::exists(dir / "config"));
}

TEST_F(BinaryStdio, HostCheckWithoutNoOpen) {
  ChildRun r = run({"--stdio"}, "{\"ID\":7,\"Method\":\"GET\",\"Path\":\"/rtc.json\"}\n");
  EXPECT_EQ(r.status, 1);
  auto list = answers(r.out);
  ASSERT_EQ(list.size(), 1u) << r.out << r.err;
  EXPECT_EQ(list[0].at("Status").as_int64(), 400);
  EXPECT_EQ(body(list[0]), "Host inválido.\n");
}

TEST_F(BinaryStdio, LinesThatEndTheProcess) {
  struct Case {
    std::string input;
    size_t answered;
  } cases[] = {
      {"{\"ID\":1,\"Path\":\"/rtc.json\"}\n\n{\"ID\":2,\"Path\":\"/rtc.json\"}\n", 1},
      {"{\"ID\":1,\"Path\":\"/rtc.json\"}\nnot json\n{\"ID\":2,\"Path\":\"/rtc.json\"}\n", 1},
      {"{\"ID\":1,\"Path\":\"/rtc.json\",\"Pad\":\"" + std::string(200000, 'x') + "\"}\n{\"ID\":2,\"Path\":\"/\"}\n", 0},
  };
  for (const auto& c : cases) {
    ChildRun r = run({"--stdio", "--no-open"}, c.input);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(answers(r.out).size(), c.answered) << c.input.substr(0, 60);
    // One dated line on standard error.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
}

TEST_F(BinaryStdio, SignedInRequestsWithCookies) {
  auto line = [](int id, const std::string& path, const std::string& headers, const std::string& payload) {
    return "{\"ID\":" + std::to_string(id) + ",\"Method\":\"POST\",\"Path\":\"" + path + "\",\"Header\":{" + headers +
           "},\"Body\":\"" + base::base64Encode(payload) + "\"}\n";
  };
  const std::string json = "\"Content-Type\":[\"application/json\"],\"Sec-Fetch-Site\":[\"same-origin\"]";
  std::string input = line(1, "/account", json,
                           R"({"action":"register","email":"ana@exemplo.com","password":"senha-segura-123","name":"Ana","tag":"0420"})");
  ChildRun first = run({"--stdio", "--no-open", "--data=" + (dir / "servidores.json").string()}, input);
  auto list = answers(first.out);
  ASSERT_EQ(list.size(), 1u) << first.err;
  ASSERT_EQ(list[0].at("Status").as_int64(), 200) << body(list[0]);
  std::string cookie(list[0].at("Header").at("Set-Cookie").at(0).as_string());
  cookie = cookie.substr(0, cookie.find(';'));

  // A second child over the same data: the session from the first one still holds.
  std::string tab = "\"X-Tarvelo-Session\":[\"0123456789abcdef0123456789abcdef\"],\"Cookie\":[\"" + cookie + "\"]";
  input = line(2, "/api", json + "," + tab, R"({"action":"create","name":"Sala","profile":{"name":"Ana"}})") +
          line(3, "/api", json + "," + tab, R"({"action":"servers"})") +
          line(4, "/api", "\"Sec-Fetch-Site\":[\"same-origin\"]," + tab, R"({"action":"servers"})");
  ChildRun second = run({"--stdio", "--no-open", "--data=" + (dir / "servidores.json").string()}, input);
  list = answers(second.out);
  ASSERT_EQ(list.size(), 3u) << second.err;
  EXPECT_EQ(list[0].at("Status").as_int64(), 200) << body(list[0]);
  EXPECT_EQ(list[1].at("Status").as_int64(), 200);
  json::value servers = json::parse(body(list[1]));
  ASSERT_EQ(servers.as_object().size(), 1u);
  EXPECT_EQ(servers.as_object().begin()->value().at("name").as_string(), "Sala");
  EXPECT_EQ(list[2].at("Status").as_int64(), 415);  // posts must be JSON
}

}  // namespace
