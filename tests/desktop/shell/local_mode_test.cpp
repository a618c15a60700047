// `tarvelo --local`: the server runs behind a real desktop window and ends with it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/desktop/private_display.h"
#include "tests/desktop/shell/x11_probe.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

bool canConnect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Exit status of `pid`, or -1 when it has not ended within `limit`.
int waitExit(pid_t pid, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(50ms);
  }
  return -1;
}

TEST(LocalMode, WindowShowsTheLoadedPageAndClosingEndsTheProcess) {
  testdisplay::usePrivateDisplay();
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) GTEST_SKIP() << "no X display";
  auto home = std::filesystem::temp_directory_path() / ("tarvelo-local-" + std::to_string(::getpid()));
  std::filesystem::create_directories(home);
  std::string cfg = "XDG_CONFIG_HOME=" + home.string();
  std::string disp = std::string("DISPLAY=") + display;
  std::string homeVar = "HOME=" + home.string();
  std::vector<std::string> envs{cfg, disp, homeVar};
  if (const char* xa = std::getenv("XAUTHORITY")) envs.push_back(std::string("XAUTHORITY=") + xa);
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);

  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::string bin = TARVELO_BINARY;
  char* argv[] = {bin.data(), const_cast<char*>("--local"), const_cast<char*>("--listen=127.0.0.1:0"), nullptr};
  pid_t pid;
  ASSERT_EQ(posix_spawn(&pid, bin.c_str(), &actions, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);

  std::string line;
  char c;
  while (line.find('\n') == std::string::npos && ::read(out[0], &c, 1) == 1) line += c;
  ::close(out[0]);
  ASSERT_EQ(line.rfind("Tarvelo: http://127.0.0.1:", 0), 0u) << line;
  int port = std::stoi(line.substr(line.rfind(':') + 1));
  EXPECT_TRUE(canConnect(port));

  probe::x11 x;
  ASSERT_TRUE(x.ok());
  auto window = x.waitFor([](const std::string& t) { return t == "Tarvelo · 0.6.24"; }, 30s);
  if (!window) {
    ::kill(pid, SIGKILL);
    waitExit(pid, 5s);
    FAIL() << "the loaded title never appeared";
  }
  // The page asked for its own title bar: the system caption is gone.
  bool undecorated = false;
  for (int i = 0; i < 100 && !(undecorated = x.undecorated(*window)); i++) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(undecorated);
  std::this_thread::sleep_for(1500ms);  // let the page paint for the screenshot
  auto shots = std::filesystem::temp_directory_path() / "tarvelo-desktop-screens";
  std::filesystem::create_directories(shots);
  x.screenshot((shots / "local.png").string());

  x.askToClose(*window);
  int status = waitExit(pid, 15s);
  if (status == -1) ::kill(pid, SIGKILL), waitExit(pid, 5s);
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(canConnect(port));
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
}

}  // namespace
