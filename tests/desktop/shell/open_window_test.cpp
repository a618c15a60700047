// The real desktop window on the test display: a page from a loopback server, the load
// signal, the custom title bar, closing, and the load watchdog.
#include "desktop/window/open_window.h"

#include "desktop/update/release.h"
#include "desktop/window/shell.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>

#include "tests/support/http_stub.h"
#include "tests/desktop/shell/x11_probe.h"

#include "tests/support/display.h"
#include "tests/support/temp_dir.h"

namespace desktop {
namespace {

using namespace std::chrono_literals;

// A client page with what the shell relies on; the title bar is magenta so it shows.
const char kPage[] = R"(<!doctype html><html><head><meta charset="utf-8"><style>
body { margin: 0; background: #204080; }
#desktopBar { background: #ff00ff; height: 40px; display: flex; }
#desktopBar[hidden] { display: none; }
#desktopDrag { flex: 1; }
</style></head><body>
<header id="desktopBar" hidden><div id="desktopDrag">Tarvelo</div>
<button data-window-action="close">x</button></header>
<main id="accountScreen">Entrar</main>
<a class="download-windows" href="/x">Baixar</a>
<script>
// Reports whether the shell removed the download link (it has 5 s to do it).
let checks = 0;
const check = () => {
  if (!document.querySelector(".download-windows")) fetch("/result?download=gone");
  else if (++checks > 100) fetch("/result?download=kept");
  else setTimeout(check, 50);
};
window.addEventListener("load", () => setTimeout(check, 0));
</script>
</body></html>)";

std::string artifacts() {
  auto dir = std::filesystem::temp_directory_path() / "tarvelo-desktop-screens";
  std::filesystem::create_directories(dir);
  return dir.string();
}

// What the page reported about its download link ("gone", "kept"; "" before it reported).
std::string downloadLink(const support::HttpStub& server) {
  for (const auto& r : server.requests())
    if (r.target.rfind("/result?download=", 0) == 0) return r.target.substr(17);
  return "";
}

class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_DISPLAY();
    ::setenv("XDG_CONFIG_HOME", config_.path().c_str(), 1);
  }
  support::TempDir config_{"tarvelo-shell"};
};

TEST_F(ShellTest, LoadsShowsTheTitleBarAndClosesWithOK) {
  support::HttpStub server;
  server.route("/", {.body = kPage, .extraHeaders = "Content-Type: text/html; charset=utf-8\r\n"});
  std::atomic<bool> sawLoaded{false}, sawBar{false}, undecorated{false}, closedByPage{false};
  std::atomic<bool> returned{false};
  std::vector<std::string> titles;
  std::thread watcher([&] {
    probe::x11 x;
    if (!x.ok()) return;
    auto any = [](const std::string& t) { return t.rfind("Tarvelo", 0) == 0; };
    auto w = x.waitFor(any, 20s);
    if (!w) return;
    for (int i = 0; i < 400; i++) {
      std::string t = x.title(*w);
      if (titles.empty() || titles.back() != t) titles.push_back(t);
      if (t == "Tarvelo · 0.6.24") break;
      std::this_thread::sleep_for(50ms);
    }
    sawLoaded = x.title(*w) == "Tarvelo · 0.6.24";
    // The page's own title bar replaces the caption.
    for (int i = 0; i < 100 && !sawBar; i++) {
      XWindowAttributes a;
      XGetWindowAttributes(x.get(), *w, &a);
      Window child;
      int rx, ry;
      XTranslateCoordinates(x.get(), *w, DefaultRootWindow(x.get()), 0, 0, &rx, &ry, &child);
      sawBar = x.pixel(rx + 100, ry + 20) == 0xff00ff;
      if (!sawBar) std::this_thread::sleep_for(50ms);
    }
    undecorated = x.undecorated(*w);
    for (int i = 0; i < 400 && downloadLink(server).empty(); i++) std::this_thread::sleep_for(50ms);
    x.screenshot(artifacts() + "/loaded.png");
    // The page's own close button (right end of the bar) closes the window.
    Window child;
    int rx, ry;
    XTranslateCoordinates(x.get(), *w, DefaultRootWindow(x.get()), 0, 0, &rx, &ry, &child);
    std::string click = "xdotool mousemove --sync " + std::to_string(rx + 1092) + " " + std::to_string(ry + 20) +
                        " click 1";
    if (std::system(click.c_str()) == 0) {
      for (int i = 0; i < 100 && !returned; i++) std::this_thread::sleep_for(50ms);
      closedByPage = bool(returned);
    }
    if (!returned) x.askToClose(*w);
  });
  auto status = openWindow(server.base());
  returned = true;
  watcher.join();
  EXPECT_TRUE(closedByPage);
  EXPECT_TRUE(status.ok()) << status.message();
  EXPECT_TRUE(sawLoaded);
  EXPECT_TRUE(sawBar);
  EXPECT_TRUE(undecorated);
  EXPECT_EQ(downloadLink(server), "gone");
  ASSERT_FALSE(titles.empty());
  EXPECT_EQ(titles.back(), "Tarvelo · 0.6.24");
}

// Runs xdotool with `args`; true when it succeeded.
bool xdotool(const std::string& args) { return std::system(("xdotool " + args).c_str()) == 0; }

// The title bar's drag area: a press that moves less than 5 pixels leaves the window where it
// is; past 5 pixels the page asks for a move and the window follows the pointer until the
// button is released. No window manager runs on the test display, so the toolkit moves the
// window itself, as it does under window managers without a move protocol.
TEST_F(ShellTest, DraggingTheTitleBarMovesTheWindow) {
  support::HttpStub server;
  server.route("/", {.body = kPage, .extraHeaders = "Content-Type: text/html; charset=utf-8\r\n"});
  using point = std::pair<int, int>;
  std::atomic<bool> ready{false}, ran{false}, followed{false};
  point start{}, afterShortMove{}, atRelease{}, afterRelease{};
  std::thread watcher([&] {
    probe::x11 x;
    auto w = x.waitFor([](const std::string& t) { return t == "Tarvelo · 0.6.24"; }, 20s);
    if (!w) return;
    // The custom frame is on once the caption is gone; only then is a drag a window command.
    for (int i = 0; i < 200 && !x.undecorated(*w); i++) std::this_thread::sleep_for(50ms);
    ready = x.undecorated(*w);
    start = x.origin(*w);
    auto at = [&](int dx, int dy) {
      return std::to_string(start.first + 100 + dx) + " " + std::to_string(start.second + 20 + dy);
    };
    auto moved = [&](int dx, int dy) { return x.origin(*w) == point{start.first + dx, start.second + dy}; };
    ran = xdotool("mousemove --sync " + at(0, 0) + " mousedown 1") &&
          xdotool("mousemove --sync " + at(2, 2)) && (std::this_thread::sleep_for(300ms), true) &&
          xdotool("mousemove --sync " + at(3, 1)) && (std::this_thread::sleep_for(300ms), true);
    afterShortMove = x.origin(*w);
    // The drag starts on the page's message, a moment after the 5-pixel mark; from then on
    // each pointer move places the window relative to the press.
    ran = ran && xdotool("mousemove --sync " + at(10, 0));
    for (int i = 0; ran && i < 400 && !followed; i++) {
      int dx = 200 + i % 2;
      ran = xdotool("mousemove --sync " + at(dx, 100));
      for (int j = 0; j < 4 && !followed; j++) {
        followed = moved(dx, 100);
        if (!followed) std::this_thread::sleep_for(25ms);
      }
    }
    if (followed) {
      ran = ran && xdotool("mousemove --sync " + at(240, 130));
      for (int i = 0; i < 200 && !moved(240, 130); i++) std::this_thread::sleep_for(25ms);
    }
    atRelease = x.origin(*w);
    ran = xdotool("mouseup 1") && ran;
    // Released: the pointer moves on alone.
    ran = ran && xdotool("mousemove --sync " + at(400, 300));
    std::this_thread::sleep_for(300ms);
    afterRelease = x.origin(*w);
    x.askToClose(*w);
  });
  auto status = openWindow(server.base());
  watcher.join();
  EXPECT_TRUE(status.ok()) << status.message();
  ASSERT_TRUE(ready);
  EXPECT_TRUE(ran) << "xdotool failed";
  EXPECT_EQ(afterShortMove, start);
  EXPECT_TRUE(followed) << "the window never followed the pointer";
  EXPECT_EQ(atRelease, (point{start.first + 240, start.second + 130}));
  EXPECT_EQ(afterRelease, atRelease);
}

TEST_F(ShellTest, PageThatNeverLoadsGetsTheFailureTitleAndDialog) {
  support::HttpStub server;
  // Answers, but with a page that never signals the shell.
  server.route("/", {.body = "<p>nada</p>", .extraHeaders = "Content-Type: text/html; charset=utf-8\r\n"});
  std::atomic<bool> sawConnecting{false}, sawFailed{false}, sawDialog{false};
  std::thread watcher([&] {
    probe::x11 x;
    if (!x.ok()) return;
    auto main = x.waitFor([](const std::string& t) { return t == "Tarvelo — Conectando…"; }, 20s);
    if (!main) return;
    sawConnecting = true;
    sawFailed = x.waitFor([](const std::string& t) { return t == "Tarvelo — Falha ao carregar"; }, 20s).has_value();
    auto box = x.waitFor([](const std::string& t) { return t == "Tarvelo"; }, 5s);
    sawDialog = box.has_value();
    x.screenshot(artifacts() + "/failed.png");
    if (box) x.askToClose(*box);  // Cancel
    std::this_thread::sleep_for(300ms);
    x.askToClose(*main);
  });
  auto status = openWindow(server.base());
  watcher.join();
  EXPECT_TRUE(status.ok()) << status.message();
  EXPECT_TRUE(sawConnecting);
  EXPECT_TRUE(sawFailed);
  EXPECT_TRUE(sawDialog);
}

TEST_F(ShellTest, ExpandedScreenViewerTakesTheWholeMonitorAndBack) {
  support::HttpStub server;
  // The viewer expands a moment after load and shrinks again a moment later.
  server.route("/", {.body = "<main id=accountScreen></main><div id=screenViewer></div><script>"
                             "const v = document.getElementById('screenViewer');"
                             "const flip = (on) => { v.classList.toggle('viewer-expanded', on);"
                             "  document.dispatchEvent(new Event('kvscreenfullscreenchange')); };"
                             "setTimeout(() => flip(true), 1500); setTimeout(() => flip(false), 4000);"
                             "</script>", .extraHeaders = "Content-Type: text/html; charset=utf-8\r\n"});
  std::vector<std::pair<int, int>> sizes;
  std::thread watcher([&] {
    probe::x11 x;
    auto w = x.waitFor([](const std::string& t) { return t == "Tarvelo · 0.6.24"; }, 20s);
    if (!w) return;
    for (int i = 0; i < 140; i++) {
      XWindowAttributes a;
      XGetWindowAttributes(x.get(), *w, &a);
      if (sizes.empty() || sizes.back() != std::pair{a.width, a.height}) sizes.push_back({a.width, a.height});
      if (sizes.size() >= 3) break;
      std::this_thread::sleep_for(50ms);
    }
    x.askToClose(*w);
  });
  auto status = openWindow(server.base());
  watcher.join();
  EXPECT_TRUE(status.ok());
  ASSERT_EQ(sizes.size(), 3u);
  EXPECT_EQ(sizes[0], (std::pair{1100, 720}));
  EXPECT_EQ(sizes[1], (std::pair{1920, 1080}));
  EXPECT_EQ(sizes[2], (std::pair{1100, 720}));
}

TEST_F(ShellTest, MicrophoneRequestAsksThePerson) {
  support::HttpStub server;
  server.route("/", {.body = "<main id=accountScreen></main><script>"
                             "navigator.mediaDevices.getUserMedia({audio: true})"
                             ".then(() => fetch('/result?allowed'), (e) => fetch('/result?' + e.name));"
                             "</script>", .extraHeaders = "Content-Type: text/html; charset=utf-8\r\n"});
  std::atomic<bool> asked{false};
  std::string question;
  std::thread watcher([&] {
    probe::x11 x;
    auto main = x.waitFor([](const std::string& t) { return t == "Tarvelo · 0.6.24"; }, 20s);
    auto box = x.waitFor([](const std::string& t) { return t == "Tarvelo"; }, 10s);
    asked = box.has_value();
    if (box) {
      x.screenshot(artifacts() + "/permission.png");
      x.askToClose(*box);  // no answer counts as "Bloquear"
    }
    for (int i = 0; i < 100; i++) {
      bool answered = false;
      for (const auto& r : server.requests()) answered |= r.target.rfind("/result?", 0) == 0;
      if (answered) break;
      std::this_thread::sleep_for(50ms);
    }
    if (main) x.askToClose(*main);
  });
  auto status = openWindowAs(server.base(), {}, defaultPublicInstance(), /*mockDevices=*/true);
  watcher.join();
  EXPECT_TRUE(status.ok());
  EXPECT_TRUE(asked);
  bool refused = false;
  for (const auto& r : server.requests()) refused |= r.target == "/result?NotAllowedError";
  EXPECT_TRUE(refused);
}

}  // namespace
}  // namespace desktop
