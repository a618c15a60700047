// `tarvelo --local`: the server runs behind a real desktop window and ends with it.
#include <gtest/gtest.h>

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

  std::string line = child.firstLine(60);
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
  EXPECT_EQ(child.wait(30), 0) << child.err();
  EXPECT_FALSE(support::canConnect(port));
}

}  // namespace
