// The page's capture.js drives a whole native capture through the web view shim and the
// bridge, against a real X window, and gets a live video track.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "desktop/window/shell.h"
#include "tests/support/display.h"
#include "tests/support/temp_dir.h"
#include "tests/desktop/shell/x11_probe.h"
#include "tests/support/http_stub.h"

namespace desktop {
namespace {

using namespace std::chrono_literals;

// Stands in for the client page around capture.js: the module with what it imports, then one
// list and one start. The list command and the reply filter are the ones capture.js sends and reads.
const char kCapturePage[] = R"(<!doctype html><html><head><meta charset="utf-8"></head><body>
<main id="accountScreen"></main>
<script type="module">
import { nativeCaptureAvailable, nativeStreams, startNativeCapture } from '/capture.js';
import { errorText } from '/util.js';
function commandCapture(action, id) {
  window.chrome.webview.postMessage(JSON.stringify({ token: window.tarveloNativeCapture, action, id }));
}
function nativeMessage(event) {
  const data = event && event.data;
  return data && typeof data === 'object' && data.nativeCapture ? data : null;
}
const report = (text) => fetch('/result?' + encodeURIComponent(text));
// Watches the same channel as capture.js: frame messages and the first pixel of the buffer.
let frames = 0, firstPixel = '', shared = null;
window.chrome.webview.addEventListener('sharedbufferreceived', (event) => { shared = event.getBuffer(); });
window.chrome.webview.addEventListener('message', (event) => {
  const data = event.data;
  if (!data || data.type !== 'frame') return;
  frames++;
  if (!firstPixel && shared) firstPixel = Array.from(new Uint8Array(shared, 0, 4)).join(',') + ' ' + data.width + 'x' + data.height;
});
// A person picks a source a while after the page has loaded (a completed navigation resets
// the bridge's list).
window.addEventListener('load', () => setTimeout(() => {
  if (!nativeCaptureAvailable()) { report('unavailable'); return; }
  const listId = 'list-1';
  const onList = (event) => {
    const data = nativeMessage(event);
    if (!data || data.type !== 'targets' || data.id !== listId) return;
    window.chrome.webview.removeEventListener('message', onList);
    const index = data.targets.findIndex((t) => t.label === 'Tarvelo alvo' && t.kind === 'window');
    report('targets ' + index);
    startNativeCapture(index, 720, 15).then((stream) => {
      const tracks = stream.getVideoTracks();
      report('track ' + tracks.length + ' ' + tracks[0].readyState);
      // Five frames, however slowly a loaded machine delivers them (20 s at most).
      const started = Date.now();
      const wait = () => {
        if (frames < 5 && Date.now() - started < 20000) return setTimeout(wait, 100);
        nativeStreams.get(stream).stop();
        report('frames ' + (frames >= 5 ? 'many' : frames) + ' ' + firstPixel);
      };
      wait();
    }).catch((error) => report('error ' + errorText(error)));
  };
  window.chrome.webview.addEventListener('message', onList);
  commandCapture('list', listId);
}, 1000));
</script></body></html>)";

// Reads a file below the source directory byte for byte. A file that can't be opened gives an
// empty string, not an error.
std::string readSource(const std::string& rel) {
  std::ifstream f(std::string(TARVELO_SOURCE_DIR) + "/" + rel, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

TEST(NativeCapture, CaptureScriptGetsAVideoTrackThroughTheShim) {
  REQUIRE_DISPLAY();
  const std::filesystem::path web = std::filesystem::path(TARVELO_SOURCE_DIR) / "web";
  if (!std::filesystem::exists(web / "capture.js")) GTEST_SKIP() << "web/capture.js not found";
  support::TempDir cfg("tarvelo-capture");
  ::setenv("XDG_CONFIG_HOME", cfg.path().c_str(), 1);

  // The window to capture, as another program would show it.
  probe::x11 other;
  ASSERT_TRUE(other.ok());
  // At 640x480 the window fits the 720 box without scaling, so the page should report that same
  // size. The window belongs to this connection, so other has to stay open for the whole capture.
  Window target = XCreateSimpleWindow(other.get(), DefaultRootWindow(other.get()), 1200, 100, 640, 480, 0, 0, 0x2040c0);
  XStoreName(other.get(), target, "Tarvelo alvo");
  XMapWindow(other.get(), target);
  // Makes sure the server has handled the new window before the page asks for its list.
  XSync(other.get(), False);

  support::HttpStub server;
  const std::string html = "Content-Type: text/html; charset=utf-8\r\n";
  server.route("/", {.body = kCapturePage, .extraHeaders = html});
  // Every module of the client, since capture.js reaches most of them through its imports.
  for (const auto& entry : std::filesystem::directory_iterator(web))
    if (entry.path().extension() == ".js")
      server.route("/" + entry.path().filename().string(),
                   {.body = readSource("web/" + entry.path().filename().string()),
                    .extraHeaders = "Content-Type: text/javascript\r\n"});
  // Picks the page's reports out of the requests the stub has received. The 8 characters of
  // "/result?" are cut off and the rest stays percent-encoded, so the checks below compare against
  // text such as "track%201%20live".
  auto results = [&] {
    std::vector<std::string> out;
    for (const auto& r : server.requests())
      if (r.target.rfind("/result?", 0) == 0) out.push_back(r.target.substr(8));
    return out;
  };

  std::atomic<bool> done{false};
  // The window occupies the test's own thread until it is closed, so a second thread follows the
  // reports and asks for the close. It has to start before openWindowAs is called.
  std::thread watcher([&] {
    // The thread opens its own X connection instead of sharing the one that owns the target
    // window.
    probe::x11 x;
    auto w = x.waitFor([](const std::string& t) { return t == "Tarvelo · 0.6.24"; }, 30s);
    if (!w) w = x.waitFor([](const std::string& t) { return t.rfind("Tarvelo", 0) == 0; }, 1s);
    // 800 polls of 50 ms give at least 40 s, more than the page's 1 s delay plus its 20 s limit
    // for frames. The loop ends early on a closing report: the frame result, an error or
    // "unavailable". When time runs out the close request still follows, so the checks below can
    // report what is missing.
    for (int i = 0; i < 800; i++) {
      auto r = results();
      if (!r.empty() && (r.back().rfind("frames", 0) == 0 || r.back().rfind("error", 0) == 0 ||
                         r.back() == "unavailable"))
        break;
      std::this_thread::sleep_for(50ms);
    }
    auto shots = std::filesystem::temp_directory_path() / "tarvelo-desktop-screens";
    std::filesystem::create_directories(shots);
    // The picture has to be taken before the close request, while the window is still on the
    // display.
    x.screenshot((shots / "capture.png").string());
    if (w) x.askToClose(*w);
    done = true;
  });
  auto status = openWindowAs(server.base(), {}, server.base());
  // Joined before the checks, because an ASSERT that returned early with the thread still joinable
  // would terminate the whole test program.
  watcher.join();
  EXPECT_TRUE(status.ok()) << status.message();
  auto r = results();
  // Joins the reports into one line for the failure messages, which also shows an error text sent
  // by the page.
  std::string all;
  for (auto& s : r) all += s + " | ";
  // Stops here when a report is missing, because the checks below index the first three: list,
  // track and frames.
  ASSERT_GE(r.size(), 3u) << all;
  // findIndex gives -1 when the page's list has no window with the target's label. The exact index
  // is left open, since it depends on the monitors and other windows present.
  EXPECT_NE(r[0], "targets%20-1") << all;
  EXPECT_EQ(r[0].rfind("targets%20", 0), 0u) << all;
  EXPECT_EQ(r[1], "track%201%20live") << all;
  // Frames keep coming, each acknowledged; the window's colour as B,G,R,A.
  EXPECT_EQ(r[2], "frames%20many%20192%2C64%2C32%2C255%20640x480") << all;
  XDestroyWindow(other.get(), target);
  XSync(other.get(), False);
}

}  // namespace
}  // namespace desktop
