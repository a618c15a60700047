#include "server/startup/startup.h"


#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "server/media/media_server.h"
#include "tests/support/system.h"
#include "tests/support/temp_dir.h"

namespace startup {
namespace {

using support::TempDir;

TEST(DatedLine, OneLinePrefixedWithDateAndTime) {
  std::string line = datedLine("Arquivo ICE inválido.");
  EXPECT_TRUE(std::regex_match(line, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Arquivo ICE inválido\.\n)")))
      << line;
  EXPECT_TRUE(std::regex_match(datedLine("a\nb\r\n"), std::regex(R"(\S+ \S+ a b  \n)")));
}

TEST(CheckConnectURL, AcceptsOnlyHttpsWithHostAndNoUser) {
  struct Case {
    const char* url;
    const char* normalized;  // nullptr: refused
  };
  const Case cases[] = {
      {"https://tarvelo.example/", "https://tarvelo.example/"},
      {"HTTPS://Tarvelo.example/sala?x=1#y", "https://Tarvelo.example/sala?x=1#y"},
      {"HtTpS://tarvelo.example:8443", "https://tarvelo.example:8443"},
      {"https://[::1]:8443/", "https://[::1]:8443/"},
      {"http://tarvelo.example/", nullptr},
      {"wss://tarvelo.example/", nullptr},
      {"https://ana@tarvelo.example/", nullptr},
      {"https://ana:segredo@tarvelo.example/", nullptr},
      {"https://@tarvelo.example/", nullptr},
      {"https:///caminho", nullptr},
      {"https://:443/", nullptr},
      {"https:tarvelo.example", nullptr},
      {"tarvelo.example", nullptr},
      {"https://tarvelo example/", nullptr},
      // a port that runs into the path would write back as a URL for another host
      {"https://tarvelo.example:./@evil.example/", nullptr},
      {"https://tarvelo.example:x/", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    std::string got = "unchanged";
    base::Status s = checkConnectURL(c.url, got);
    if (c.normalized == nullptr) {
      EXPECT_FALSE(s.ok()) << c.url;
      EXPECT_EQ(s.message(), "Informe uma URL HTTPS válida.") << c.url;
    } else {
      ASSERT_TRUE(s.ok()) << c.url;
      EXPECT_EQ(got, c.normalized);
    }
  }
}

TEST(UserConfigFolder, XdgThenHome) {
  auto env = [](std::string xdg, std::string home) {
    return [=](const char* name) -> std::string { return std::string(name) == "XDG_CONFIG_HOME" ? xdg : home; };
  };
  EXPECT_EQ(userConfigFolder(env("/x/cfg", "/home/ana")), "/x/cfg");
  EXPECT_EQ(userConfigFolder(env("", "/home/ana")), "/home/ana/.config");
  EXPECT_EQ(userConfigFolder(env("relativo", "/home/ana")), "");
  EXPECT_EQ(userConfigFolder(env("", "")), "");
}

const char kOldRooms[] = "{\"k1\": {\"Name\": \"Sala antiga\"}}\n";

TEST(DefaultDataPath, FreshFolderStartsEmpty) {
  TempDir dir;
  std::string path;
  ASSERT_TRUE(defaultDataPath(dir.file("cfg/deep"), path).ok());
  EXPECT_EQ(path, dir.file("cfg/deep/Tarvelo/servidores.json"));
  EXPECT_FALSE(std::filesystem::exists(path));
  int mode = support::permissionBits(dir.file("cfg/deep/Tarvelo"));
  if (mode != -1) {  // Windows has no permission bits
    EXPECT_EQ(mode, 0700);
  }
}

TEST(DefaultDataPath, CopiesThePreviousInstallationsFileOnce) {
  TempDir dir;
  dir.write("Lumbrev/servidores.json", kOldRooms);
  std::string path;
  ASSERT_TRUE(defaultDataPath(dir.path(), path).ok());
  EXPECT_EQ(path, dir.file("Tarvelo/servidores.json"));
  EXPECT_EQ(support::readFile(path), kOldRooms);
  EXPECT_EQ(support::readFile(dir.file("Lumbrev/servidores.json")), kOldRooms);  // left in place
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  int mode = support::permissionBits(path);
  if (mode != -1) {
    EXPECT_EQ(mode, 0600);
  }

  // A file already there is never replaced.
  dir.write("Tarvelo/servidores.json", "{}");
  ASSERT_TRUE(defaultDataPath(dir.path(), path).ok());
  EXPECT_EQ(support::readFile(path), "{}");
}

TEST(DefaultDataPath, RefusesAnInvalidPreviousFile) {
  for (const char* bad : {"null", "[]", "{\"k1\": 3}", "{", ""}) {
    TempDir dir;
    dir.write("Lumbrev/servidores.json", bad);
    std::string path;
    base::Status s = defaultDataPath(dir.path(), path);
    EXPECT_EQ(s.message(), "Arquivo de servidores anterior inválido") << bad;
    EXPECT_FALSE(std::filesystem::exists(dir.file("Tarvelo/servidores.json"))) << bad;
  }
}

TEST(DefaultDataPath, FolderErrorsAreReturned) {
  TempDir dir;
  dir.write("cfg", "a file where the folder should be");
  std::string path;
  base::Status s = defaultDataPath(dir.file("cfg"), path);
  EXPECT_FALSE(s.ok());
  EXPECT_NE(s.message().find("cfg"), std::string::npos) << s.message();

  // The previous file exists but cannot be read as a file.
  TempDir other;
  std::filesystem::create_directories(other.file("Lumbrev/servidores.json"));
  EXPECT_FALSE(defaultDataPath(other.path(), path).ok());
}

TEST(LoadRooms, MissingNullAndBroken) {
  TempDir dir;
  rooms::Rooms got;
  got["stale"] = rooms::Room{};
  ASSERT_TRUE(loadRooms(dir.file("absent.json"), got).ok());
  EXPECT_TRUE(got.empty());

  for (const char* bad : {"null", "[]", "\"x\"", "{\"k\":[]}", "{", "{\"k\":{}}GARBAGE{{{"}) {
    base::Status s = loadRooms(dir.write("bad.json", bad), got);
    EXPECT_EQ(s.message(), "Arquivo de servidores inválido") << bad;
  }

  ASSERT_TRUE(loadRooms(dir.write("ok.json", kOldRooms), got).ok());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got["k1"].Name, "Sala antiga");

  std::filesystem::create_directories(dir.file("folder.json"));
  EXPECT_FALSE(loadRooms(dir.file("folder.json"), got).ok());
}

TEST(AssignMessageIDs, OnlyTheRoomsOwnListWithoutIDs) {
  rooms::Rooms all;
  rooms::Room& room = all["k1"];
  room.Messages.resize(3);
  room.Messages[1].ID = "kept";
  room.Channels.resize(1);
  room.Channels[0].Messages.resize(1);
  assignMessageIDs(all);
  EXPECT_EQ(room.Messages[0].ID.size(), 32u);
  EXPECT_EQ(room.Messages[1].ID, "kept");
  EXPECT_EQ(room.Messages[2].ID.size(), 32u);
  EXPECT_NE(room.Messages[0].ID, room.Messages[2].ID);
  EXPECT_EQ(room.Channels[0].Messages[0].ID, "");
}

TEST(IceConfig, DefaultFileAndSharedMedia) {
  TempDir dir;
  std::string out;
  ASSERT_TRUE(iceConfig("", false, out).ok());
  EXPECT_EQ(out, R"({"iceServers":[],"sharedMedia":false})");
  ASSERT_TRUE(iceConfig("", true, out).ok());
  EXPECT_EQ(out, R"({"iceServers":[],"sharedMedia":true})");

  std::string f = dir.write("ice.json", R"({"iceServers":[{"urls":"stun:a"}],"sharedMedia":true})");
  ASSERT_TRUE(iceConfig(f, false, out).ok());
  EXPECT_EQ(out, R"({"iceServers":[{"urls":"stun:a"}],"sharedMedia":false})");

  // Keys come out sorted at every depth; <, > and & are escaped.
  f = dir.write("ice2.json", " {\"z\":1,\"iceServers\":[{\"username\":\"a<b\",\"credential\":\"c&d\"}]} \n");
  ASSERT_TRUE(iceConfig(f, true, out).ok());
  EXPECT_EQ(out,
            R"({"iceServers":[{"credential":"c\u0026d","username":"a\u003cb"}],"sharedMedia":true,"z":1})");
}

TEST(IceConfig, Errors) {
  TempDir dir;
  std::string out;
  struct Case {
    const char* content;
    const char* message;
  };
  const Case cases[] = {
      {"[]", "O arquivo ICE precisa conter um objeto JSON."},
      {"null", "O arquivo ICE precisa conter um objeto JSON."},
      {"\"texto\"", "O arquivo ICE precisa conter um objeto JSON."},
      {"{\"iceServers\":", "Arquivo ICE inválido."},
      {"{} {}", "Arquivo ICE inválido."},
      {"", "Arquivo ICE inválido."},
  };
  for (const Case& c : cases) {
    base::Status s = iceConfig(dir.write("ice.json", c.content), false, out);
    EXPECT_EQ(s.message(), c.message) << c.content;
  }
  EXPECT_EQ(iceConfig(dir.file("absent.json"), false, out).message(), "Arquivo ICE inválido.");
}

TEST(ContentSecurityPolicy, BaseMediaAndCloud) {
  const std::string base =
      "default-src 'self'; form-action 'self'; script-src 'self' 'wasm-unsafe-eval'; img-src 'self' data:; "
      "media-src 'self' blob:; frame-ancestors 'none'; object-src 'none'; base-uri 'none'";
  EXPECT_EQ(contentSecurityPolicy(nullptr, ".livekit.cloud"), base);

  media::mediaServer m;
  m.URL = "wss://sfu.example.com:7443";
  m.Origin = "wss://sfu.example.com:7443";
  EXPECT_EQ(contentSecurityPolicy(&m, ".livekit.cloud"),
            base + "; connect-src 'self' wss://sfu.example.com:7443 https://sfu.example.com:7443");

  m.URL = "ws://127.0.0.1:7880";
  m.Origin = "ws://127.0.0.1:7880";
  EXPECT_EQ(contentSecurityPolicy(&m, ".livekit.cloud"),
            base + "; connect-src 'self' ws://127.0.0.1:7880 http://127.0.0.1:7880");

  m.URL = "wss://Projeto.LiveKit.Cloud";
  m.Origin = "wss://Projeto.LiveKit.Cloud";
  EXPECT_EQ(contentSecurityPolicy(&m, ".livekit.cloud"),
            base + "; connect-src 'self' wss://Projeto.LiveKit.Cloud https://Projeto.LiveKit.Cloud"
                   " https://*.livekit.cloud wss://*.livekit.cloud");
  // The suffix must end the host name.
  m.URL = m.Origin = "wss://livekit.cloud.example.com";
  EXPECT_EQ(contentSecurityPolicy(&m, ".livekit.cloud").find("*."), std::string::npos);
}

}  // namespace
}  // namespace startup
