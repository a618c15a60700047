// The self-update's Windows half under wine: a release feed on loopback read through WinHTTP,
// the download verified with CNG and saved under owner-only folders, and the verified installer
// started with exactly "/S" and "/KVPID=<this process id>".
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/codec.h"
#include "base/crypto.h"
#include "desktop/update/platform.h"
#include "desktop/update/update.h"

namespace desktop {
namespace {

namespace fs = std::filesystem;

// One scripted reply. The tests fill it by position, so the order of the first three fields
// matters.
struct answer {
  int status = 200;
  std::string headers;  // extra "Name: value\r\n" lines
  std::string body;
  size_t stallAfter = SIZE_MAX;  // body bytes sent before the server stops sending (until it ends)
};

// A small HTTP/1.1 server on 127.0.0.1 that plays the release feed, one connection at a time.
class loopbackFeed {
 public:
  // The port is left at 0, so the system picks a free one and getsockname reads it back for
  // base(). The socket listens before the thread starts, so an early client waits in the queue
  // instead of being refused.
  loopbackFeed() {
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
    fd_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 8);
    int len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  // The order matters: the flag releases a reply held in a stall, closing the socket makes accept
  // fail so that loop() returns, and only then can the join finish.
  ~loopbackFeed() {
    stopping_ = true;
    closesocket(fd_);
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void route(const std::string& path, answer a) {
    std::lock_guard lock(mu_);
    routes_[path] = std::move(a);
  }
  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void loop() {
    for (;;) {
      SOCKET c = accept(fd_, nullptr, nullptr);
      if (c == INVALID_SOCKET) return;
      std::string req;
      char buf[4096];
      // The request may come in pieces, so reading goes on until the blank line that ends the
      // headers.
      while (req.find("\r\n\r\n") == std::string::npos) {
        int n = recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, size_t(n));
      }
      // The path lies between the first two spaces. For "GET /a HTTP/1.1" they are at 3 and 6, so
      // 6 - 3 - 1 = 2 characters are taken from position 4.
      auto sp = req.find(' ');
      std::string path = sp == std::string::npos ? "" : req.substr(sp + 1, req.find(' ', sp + 1) - sp - 1);
      answer a{404, "", ""};
      {
        // The reply is copied under the lock, so route() may replace the entry while this one is
        // being sent.
        std::lock_guard lock(mu_);
        requests_.push_back(req);
        if (auto it = routes_.find(path); it != routes_.end()) a = it->second;
      }
      std::string out = "HTTP/1.1 " + std::to_string(a.status) + " X\r\nContent-Length: " +
                        std::to_string(a.body.size()) + "\r\nConnection: close\r\n" + a.headers + "\r\n" + a.body;
      // Content-Length states the whole body even for a stall. The size without the body is the
      // header length, so the limit is the headers plus stallAfter bytes of body. stallAfter must
      // not exceed the body's length, or the sending would run past the end of out.
      size_t limit = a.stallAfter == SIZE_MAX ? out.size() : out.size() - a.body.size() + a.stallAfter;
      for (size_t sent = 0; sent < limit;) {
        int n = send(c, out.data() + sent, int(limit - sent), 0);
        if (n <= 0) break;
        sent += size_t(n);
      }
      while (limit < out.size() && !stopping_) Sleep(50);
      // Ends the sending half, then reads until the client closes. Closing with unread data could
      // reset the connection and lose the end of the reply.
      shutdown(c, SD_SEND);
      while (recv(c, buf, sizeof buf, 0) > 0) {}
      closesocket(c);
    }
  }

  SOCKET fd_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::mutex mu_;
  std::map<std::string, answer> routes_;  // guarded by mu_
  std::vector<std::string> requests_;     // guarded by mu_
};

std::string readFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

std::string sha256Hex(std::string_view d) {
  return base::hexEncode(base::digestBytes(base::sha256(d)));
}

class WindowsUpdate : public ::testing::Test {
 protected:
  // The process id keeps parallel runs apart, and what an earlier process with the same id left is
  // removed first. The bytes served are those of a real program because one test starts it.
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("tarvelo-update-" + std::to_string(GetCurrentProcessId()));
    std::error_code ec;
    fs::remove_all(root_, ec);
    fs::create_directories(root_);
    installer_ = readFile(TARVELO_ARGS_RECORDER);
    ASSERT_FALSE(installer_.empty());
  }
  // The error code keeps a failed removal from throwing, for instance when a file is still in use.
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  // The manifest describes installer_ whatever body is passed, so any other body is a wrong
  // download.
  void serve(const std::string& body) {
    feed_.route("/update/windows.json", {200, "", R"({"version":"0.6.25","sha256":")" + sha256Hex(installer_) +
                                                      R"(","size":)" + std::to_string(installer_.size()) + "}"});
    feed_.route("/download/windows", {200, "", body});
  }
  base::Status stage(std::string& path) {
    return stageDesktopUpdate(base::Context::background(), feed_.base(), "0.6.24", updates(), nullptr, path);
  }
  std::string updates() { return (root_ / "Tarvelo" / "Updates").string(); }
  // Adds 1 for each name with the prefix. A missing Updates folder counts as 0 thanks to the error
  // code.
  size_t releaseFolders() {
    size_t n = 0;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(updates(), ec)) n += e.path().filename().string().starts_with("release-");
    return n;
  }

  fs::path root_;
  std::string installer_;
  loopbackFeed feed_;
};

// The other tests take their manifest digests from this helper, so it is held to the known SHA-256
// of abc.
TEST_F(WindowsUpdate, DigestIsSha256) {
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST_F(WindowsUpdate, VerifiedInstallerIsStartedWithSilentFlagAndProcessId) {
  serve(installer_);
  std::string path;
  auto st = stage(path);
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(fs::path(path).filename().string(), "Tarvelo_Instalador_0.6.25.exe");
  EXPECT_EQ(readFile(path), installer_);
  auto reqs = feed_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& r : reqs) {
    EXPECT_NE(r.find("Accept-Encoding: identity\r\n"), std::string::npos) << r;
    EXPECT_NE(r.find("Cache-Control: no-cache\r\n"), std::string::npos) << r;
  }

  fs::path record = root_ / "arguments.txt";
  // The started program inherits this process's environment, so the variable must be set before
  // the launch.
  SetEnvironmentVariableW(L"TARVELO_RECORD", record.wstring().c_str());
  ASSERT_TRUE(launchDesktopInstaller(path));
  for (int i = 0; i < 600 && !fs::exists(record); i++) Sleep(100);
  EXPECT_EQ(readFile(record), "/S\n/KVPID=" + std::to_string(GetCurrentProcessId()) + "\n");
  // The installer was not waited for; it ends on its own, and then its file can go.
  for (int i = 0; i < 600 && !DeleteFileW(fs::path(path).wstring().c_str()); i++) Sleep(100);
  EXPECT_FALSE(launchDesktopInstaller((root_ / "missing.exe").string()));
}

TEST_F(WindowsUpdate, WrongBytesAndRedirectsLeaveNothingBehind) {
  struct row {
    const char* name;
    answer download;
    std::string error;
  };
  std::string changed = installer_;
  // One bit changes and the length does not, so only the digest gives this body away.
  changed[changed.size() / 2] ^= 1;
  const row rows[] = {
      {"one byte changed", {200, "", changed}, "instalador incompleto ou diferente do manifesto"},
      {"one byte short", {200, "", installer_.substr(1)}, "instalador incompleto ou diferente do manifesto"},
      {"one byte long", {200, "", installer_ + "x"}, "instalador incompleto ou diferente do manifesto"},
      {"redirect", {302, "Location: /elsewhere\r\n", ""}, "arquivo de atualização indisponível"},
  };
  for (const auto& r : rows) {
    serve("");
    feed_.route("/download/windows", r.download);
    std::string path;
    auto st = stage(path);
    EXPECT_EQ(st.message(), r.error) << r.name;
    EXPECT_EQ(path, "") << r.name;
    EXPECT_EQ(releaseFolders(), 0u) << r.name;
  }
}

TEST_F(WindowsUpdate, DownloadTimeLimitEndsAStalledDownload) {
  serve("");
  answer stalled{200, "", installer_};
  // The server sends 1000 bytes of body and then holds the connection until the fixture is
  // destroyed, so the 1500 ms limit has to end the download.
  stalled.stallAfter = 1000;
  feed_.route("/download/windows", stalled);
  updateLimits limits;
  limits.download = std::chrono::milliseconds(1500);
  std::string path;
  auto st = stageDesktopUpdate(base::Context::background(), feed_.base(), "0.6.24", updates(), nullptr, path, limits);
  EXPECT_EQ(st.message(), "instalador incompleto ou diferente do manifesto");
  EXPECT_EQ(releaseFolders(), 0u);
}

TEST(WindowsUpdateDir, OnlyTheInstalledProgramChecks) {
  updateEnvironment env;
  env.publicInstance = "https://public.example/";
  env.releaseVersion = "0.6.24";
  env.localAppData = "C:\\Users\\João\\AppData\\Local";
  // Differs from the installed path only in letter case and still matches. The folder returned
  // keeps the spelling of localAppData.
  env.executablePath = "c:\\users\\joão\\appdata\\local\\programs\\tarvelo\\TARVELO.EXE";
  EXPECT_EQ(desktopUpdateDir("https://public.example/", env), "C:\\Users\\João\\AppData\\Local\\Tarvelo\\Updates");
  // The right file name in another folder is not enough.
  env.executablePath = "C:\\Tarvelo\\Tarvelo.exe";
  EXPECT_EQ(desktopUpdateDir("https://public.example/", env), "");
  // This test program is not the installed one.
  EXPECT_EQ(desktopUpdateDir("https://public.example/"), "");
  EXPECT_TRUE(updateEnvironment::current().executablePath.ends_with(".exe"));
}

}  // namespace
}  // namespace desktop
