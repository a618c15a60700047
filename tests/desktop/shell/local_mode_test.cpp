// The executable's window modes on a real display: `tarvelo --local`, where the server runs
// behind the window and ends with it, and a remote window closed at once.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/desktop/shell/x11_probe.h"
#include "tests/support/child.h"
#include "tests/support/display.h"
#include "tests/support/http_client.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

TEST(LocalMode, WindowShowsTheLoadedPageAndClosingEndsTheProcess) {
  REQUIRE_DISPLAY();
  support::TempDir home("tarvelo-local");
  std::map<std::string, std::string> env{
      {"XDG_CONFIG_HOME", home.path()}, {"HOME", home.path()}, {"DISPLAY", std::getenv("DISPLAY")}};
  if (const char* xa = std::getenv("XAUTHORITY")) env["XAUTHORITY"] = xa;
  support::Child child(TARVELO_BINARY, {"--local", "--listen=127.0.0.1:0"}, env);
  ASSERT_TRUE(child.started());

  std::string line = child.firstLine();
  ASSERT_EQ(line.rfind("Tarvelo: http://127.0.0.1:", 0), 0u) << line;
  int port = std::stoi(line.substr(line.rfind(':') + 1));
  EXPECT_TRUE(support::canConnect(port));

  probe::x11 x;
  ASSERT_TRUE(x.ok());
  auto window = x.waitFor([](const std::string& t) { return t == "Tarvelo · 0.6.24"; }, 30s);
  ASSERT_TRUE(window) << "the loaded title never appeared";
  // The page asked for its own title bar: the system caption is gone.
  bool undecorated = false;
  for (int i = 0; i < 100 && !(undecorated = x.undecorated(*window)); i++) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(undecorated);
  std::this_thread::sleep_for(1500ms);  // let the page paint for the screenshot
  auto shots = std::filesystem::temp_directory_path() / "tarvelo-desktop-screens";
  std::filesystem::create_directories(shots);
  x.screenshot((shots / "local.png").string());

  x.askToClose(*window);
  EXPECT_EQ(child.wait(), 0) << child.err();
  EXPECT_FALSE(support::canConnect(port));
}

// A loopback TCP listener that takes connections into its queue and never answers.
class silentListener {
 public:
  silentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), n) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n) != 0)
      return;
    port_ = ntohs(a.sin_port);
  }
  ~silentListener() {
    if (fd_ >= 0) ::close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A remote window closed as soon as it exists on the display, while its page is still loading
// (the instance never answers): the process ends with status 0 and says nothing. The web view
// is made before the window handles its first event, so this is the earliest close there is.
TEST(RemoteWindow, ClosedBeforeThePageLoadsEndsWithStatusZero) {
  REQUIRE_DISPLAY();
  silentListener instance;
  ASSERT_GT(instance.port(), 0);
  support::TempDir home("tarvelo-remote");
  std::map<std::string, std::string> env{
      {"XDG_CONFIG_HOME", home.path()}, {"HOME", home.path()}, {"DISPLAY", std::getenv("DISPLAY")}};
  const std::string url = "https://127.0.0.1:" + std::to_string(instance.port()) + "/";
  support::Child child(TARVELO_BINARY, {"--connect=" + url}, env);
  ASSERT_TRUE(child.started());

  probe::x11 x;
  ASSERT_TRUE(x.ok());
  // The first moment the window can be seen: created, not yet necessarily shown.
  auto window = x.waitFor([](const std::string& t) { return t.rfind("Tarvelo", 0) == 0; }, 60s,
                          /*viewableOnly=*/false, 5ms);
  ASSERT_TRUE(window) << "no window appeared: " << child.err();
  std::string title = x.title(*window);
  x.askToClose(*window);
  EXPECT_EQ(child.wait(), 0) << child.err();
  EXPECT_EQ(child.err(), "");
  EXPECT_EQ(child.out(), "");
  EXPECT_TRUE(title == "Tarvelo — Iniciando…" || title == "Tarvelo — Conectando…") << title;
}

}  // namespace
