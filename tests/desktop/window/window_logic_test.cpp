/*
 * Drives the desktop window's logic through fakes, with no real window, timer or web view. The
 * fake platform hosts append each recorded call as text to a log, so a test feeds in page
 * messages, timer ticks or queued update states and then compares the log, including its order.
 * The first group builds the window directly with a fixed token; the later group builds the whole
 * core, which makes its own tokens and adds scripts, the capture bridge and the update check. Both
 * rely on clearing a log just before the step under test, since logs otherwise keep growing.
 */
#include "desktop/window/window_logic.h"

#include <gtest/gtest.h>

#include <set>

#include "base/random.h"
#include "desktop/window/scripts.h"

namespace desktop {
namespace {

const std::string kPublic = "https://example.test/";
const std::string kToken = "ABCDEFGHIJKLMNOPQRSTUVWX23";

// Records what the window logic asks of the platform.
class fakeHost : public windowHost {
 public:
  void setTitle(const std::string& t) override { titles.push_back(t); log.push_back("title " + t); }
  void navigate(const std::string& url) override { log.push_back("navigate " + url); }
  void showPage(const std::string& html) override { pages.push_back(html); log.push_back("page"); }
  // The attempt is logged and the id enters `running` whatever `timersWork` says, so a test of a
  // failing timer should look at the log and not at `running`.
  bool startTimer(int id, int ms) override {
    log.push_back("start " + std::to_string(id) + " " + std::to_string(ms));
    running.insert(id);
    return timersWork;
  }
  void killTimer(int id) override { log.push_back("kill " + std::to_string(id)); running.erase(id); }
  // `whileAsking` runs after the question is logged and before the answer is returned. It stands
  // for messages that arrive while the box is still open, so the window logic is re-entered from
  // inside its own call.
  bool askRetry(const std::string& text) override {
    log.push_back("ask " + text);
    if (whileAsking) whileAsking();
    return retry;
  }
  void minimize() override { log.push_back("minimize"); }
  void toggleMaximize() override { log.push_back("maximize"); }
  void close() override { log.push_back("close"); }
  void beginDrag() override { log.push_back("drag"); }
  bool removeCaption() override { log.push_back("caption"); return captionWorks; }
  void runScript(const std::string& s) override { log.push_back("script " + s); }
  void addScript(const std::string& s) override { log.push_back("add " + s); }
  void destroy() override { log.push_back("destroy"); }

  std::vector<std::string> log, titles, pages;
  std::set<int> running;
  // All platform calls succeed by default; a test switches off just the one whose failure it
  // studies.
  bool timersWork = true, retry = true, captionWorks = true;
  std::function<void()> whileAsking;
};

// Keeps its own log, apart from the host's, so full-screen steps never show up in the host log
// comparisons.
class fakeFullscreen : public fullscreenOps {
 public:
  bool save() override { log.push_back("save"); return saveWorks; }
  bool cover() override { log.push_back("cover"); return coverWorks; }
  void restore() override { log.push_back("restore"); }
  std::vector<std::string> log;
  bool saveWorks = true, coverWorks = true;
};

// Members are built in declaration order, so `host`, `ops` and `setter` must stay above `window`,
// which is given references to them. `bridge` and `resets` may follow it because the callbacks
// touch them only when a message or navigation comes later.
struct fixture {
  explicit fixture(const std::string& url = "http://127.0.0.1:8744", const std::string& release = "0.6.24")
      : setter(ops), window(host, setter, url, kPublic, release, kToken) {
    window.setBridge([this](const std::string& t) { bridge.push_back(t); }, [this] { resets++; });
  }
  fakeHost host;
  fakeFullscreen ops;
  desktopFullscreen setter;
  desktopWindow window;
  std::vector<std::string> bridge;
  int resets = 0;
};

// The release is added only when the URL equals the public address character for character, so the
// same address without its final slash stays untouched. The release must also have three parts
// without leading zeros: "0.6" adds no query and "0.06.24" is left out of the title.
TEST(WindowLogic, StartURLAndLoadedTitle) {
  EXPECT_EQ(startURL(kPublic, kPublic, "0.6.24"), kPublic + "?desktop=0.6.24");
  EXPECT_EQ(startURL("https://example.test", kPublic, "0.6.24"), "https://example.test");
  EXPECT_EQ(startURL("http://127.0.0.1:8744", kPublic, "0.6.24"), "http://127.0.0.1:8744");
  EXPECT_EQ(startURL(kPublic, kPublic, "0.6"), kPublic);
  EXPECT_EQ(loadedTitle("0.6.24"), "Tarvelo · 0.6.24");
  EXPECT_EQ(loadedTitle("0.06.24"), "Tarvelo");
  EXPECT_EQ(downloadingTitle("0.6.25"), "Tarvelo — Baixando atualização 0.6.25…");
}

// With 26 characters from an alphabet of 32 there are 2^130 possible tokens, so even one repeat in
// 200 draws would point to a broken random source. The size check is an ASSERT because nothing
// after it makes sense for a wrong length.
TEST(WindowLogic, DesktopTokenIs26Base32Characters) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; i++) {
    std::string t = base::desktopToken();
    ASSERT_EQ(t.size(), 26u);
    for (char c : t) EXPECT_TRUE((c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7')) << t;
    seen.insert(t);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(WindowLogic, CommandAcceptance) {
  // Each row: message suffix, effect before the custom frame, effect after it.
  struct row {
    // The suffix is appended to the right token. ":Minimize" shows that commands are
    // case-sensitive, and "x" that a token with trailing text but no colon is not a command.
    std::string suffix;
    std::string before, after;  // "bridge" means handed to the capture bridge
  } rows[] = {
      {":minimize", "bridge", "minimize"}, {":maximize", "bridge", "maximize"},
      {":close", "bridge", "close"},       {":drag", "bridge", "drag"},
      {":fullscreen", "save", "save"},     {":unknown", "bridge", "bridge"},
      {":Minimize", "bridge", "bridge"},   {"x", "bridge", "bridge"},
  };
  for (const auto& r : rows) {
    for (bool frame : {false, true}) {
      fixture f;
      if (frame) f.window.pageMessage(kToken + ":custom-frame");
      // Drops the caption and script entries left by the custom-frame request. `f.bridge` and
      // `f.ops.log` are not cleared, so the exact comparisons below also prove that the request
      // itself reached neither of them.
      f.host.log.clear();
      f.window.pageMessage(kToken + r.suffix);
      std::string want = frame ? r.after : r.before;
      if (want == "bridge") {
        EXPECT_EQ(f.bridge, std::vector<std::string>{kToken + r.suffix}) << r.suffix << frame;
        EXPECT_TRUE(f.host.log.empty()) << r.suffix;
      } else if (want == "save") {
        // Full screen is the one command in the table that works without the custom frame, which
        // is why both of its columns say "save".
        EXPECT_EQ(f.ops.log, (std::vector<std::string>{"save", "cover"})) << r.suffix;
        EXPECT_TRUE(f.bridge.empty());
      } else {
        EXPECT_EQ(f.host.log, std::vector<std::string>{want}) << r.suffix << frame;
        EXPECT_TRUE(f.bridge.empty());
      }
    }
  }
  // Another token with a right suffix is no command.
  fixture f;
  f.window.pageMessage(kToken + ":custom-frame");
  f.host.log.clear();
  // As long as the real token, so it can't be turned down for its length alone.
  std::string other = "ZZZZZZZZZZZZZZZZZZZZZZZZZZ";
  for (const char* s : {":close", ":custom-frame", ":fullscreen", ""}) f.window.pageMessage(other + s);
  f.window.pageMessage(" " + kToken);
  EXPECT_TRUE(f.host.log.empty());
  // Four suffixes, the empty one included, plus the right token behind a space make five texts.
  // All go to the bridge unchanged, and neither the bare foreign token nor the padded one counts
  // as a page load.
  EXPECT_EQ(f.bridge.size(), 5u);
  EXPECT_FALSE(f.window.pageLoaded());
}

// `setBridge` is not called here. A command sent before the custom frame would normally go to the
// bridge, so this checks that such a text is dropped quietly when there is no bridge to take it.
TEST(WindowLogic, NoBridgeDropsOtherTexts) {
  fakeHost host;
  fakeFullscreen ops;
  desktopFullscreen setter(ops);
  desktopWindow window(host, setter, "http://127.0.0.1:1", kPublic, "0.6.24", kToken);
  window.pageMessage(kToken + ":close");
  window.pageMessage(R"({"token":"x"})");
  EXPECT_TRUE(host.log.empty());
}

TEST(WindowLogic, CustomFrameShowsTheBarAndStaysOn) {
  fixture f;
  f.host.captionWorks = false;
  f.window.pageMessage(kToken + ":custom-frame");
  // A failed caption removal must leave the flag clear, so that the page can ask again and
  // succeed, as it does next.
  EXPECT_FALSE(f.window.customFrame());
  EXPECT_EQ(f.host.log, std::vector<std::string>{"caption"});  // no bar without the frame
  f.host.captionWorks = true;
  f.window.pageMessage(kToken + ":custom-frame");
  EXPECT_TRUE(f.window.customFrame());
  // The log still holds the first failed attempt: caption, caption, script makes three entries,
  // with the script last.
  ASSERT_EQ(f.host.log.size(), 3u);
  EXPECT_EQ(f.host.log[2],
            R"(script document.getElementById("desktopBar").hidden = false; document.body.classList.add("desktop-shell");)");
  // Later requests show the bar again even when the caption is already gone.
  f.host.captionWorks = false;
  f.host.log.clear();
  f.window.pageMessage(kToken + ":custom-frame");
  // `captionWorks` is false again, so a flag that simply copied the latest removal result would be
  // cleared here.
  EXPECT_TRUE(f.window.customFrame());
  EXPECT_EQ(f.host.log.size(), 2u);
  // A finished navigation leaves full screen but must not drop the custom frame, because the
  // caption stays removed across pages.
  f.window.navigationCompleted();
  EXPECT_TRUE(f.window.customFrame());
}

TEST(WindowLogic, TitleMoments) {
  fixture f;
  f.window.connect();
  EXPECT_EQ(f.host.log, (std::vector<std::string>{"title Tarvelo — Conectando…", "start 1 15000",
                                                   "navigate http://127.0.0.1:8744"}));
  // The bare token, without a suffix, is how the page reports that it has loaded. It sets the
  // title and stops the load timer.
  f.window.pageMessage(kToken);
  EXPECT_TRUE(f.window.pageLoaded());
  EXPECT_EQ(f.host.titles.back(), "Tarvelo · 0.6.24");
  EXPECT_FALSE(f.host.running.count(kLoadTimer));
  // The watchdog after a load does nothing.
  f.host.log.clear();
  // Stands for a tick that arrives although the page has already loaded. The timer is killed once
  // more, but no failure title or question may follow.
  f.window.timer(kLoadTimer);
  EXPECT_EQ(f.host.log, std::vector<std::string>{"kill 1"});
  // A new connect clears the flag; the token is honoured again.
  f.window.connect();
  EXPECT_FALSE(f.window.pageLoaded());
  f.window.pageMessage(kToken);
  EXPECT_EQ(f.host.titles.back(), "Tarvelo · 0.6.24");
}

TEST(WindowLogic, WatchdogRetryAndLateLoad) {
  fixture f;
  f.window.connect();
  f.host.retry = true;
  f.host.log.clear();
  // The kill comes first so the watchdog can't fire again while the question is open. Answering
  // Retry then repeats the whole connect sequence, including a new 15000 ms timer.
  f.window.timer(kLoadTimer);
  EXPECT_EQ(f.host.log, (std::vector<std::string>{
                            "kill 1", "title Tarvelo — Falha ao carregar", std::string("ask ") + kLoadFailedText,
                            "title Tarvelo — Conectando…", "start 1 15000", "navigate http://127.0.0.1:8744"}));

  // The page loads while the box is open: Retry then does nothing.
  f.host.log.clear();
  // The token arrives from inside `askRetry`, and `retry` is still true. The logic must therefore
  // check the loaded flag again after the box closes, or it would navigate away from a page that
  // has just loaded.
  f.host.whileAsking = [&] { f.window.pageMessage(kToken); };
  f.window.timer(kLoadTimer);
  EXPECT_TRUE(f.window.pageLoaded());
  EXPECT_EQ(f.host.titles.back(), "Tarvelo · 0.6.24");
  for (const auto& l : f.host.log) EXPECT_EQ(l.find("navigate"), std::string::npos);

  // Cancel leaves the failure title until a late token arrives.
  f.host.whileAsking = nullptr;
  // Connecting again clears the loaded flag set by the previous step; without it the next tick
  // would only kill the timer and ask nothing.
  f.window.connect();
  f.host.retry = false;
  f.host.log.clear();
  f.window.timer(kLoadTimer);
  EXPECT_EQ(f.host.titles.back(), "Tarvelo — Falha ao carregar");
  EXPECT_EQ(f.host.log.back(), std::string("ask ") + kLoadFailedText);
  f.window.pageMessage(kToken);
  EXPECT_EQ(f.host.titles.back(), "Tarvelo · 0.6.24");
}

// Four calls give a single save, cover and restore, because setting the current state again does
// nothing. A second save while covered would read the covering placement in place of the one to
// return to.
TEST(WindowLogic, FullscreenSetterState) {
  fakeFullscreen ops;
  desktopFullscreen setter(ops);
  setter.set(true);
  setter.set(true);
  EXPECT_TRUE(setter.on());
  setter.set(false);
  EXPECT_FALSE(setter.on());
  setter.set(false);
  EXPECT_EQ(ops.log, (std::vector<std::string>{"save", "cover", "restore"}));

  ops.log.clear();
  // With nothing saved there is nothing to go back to, so neither cover nor restore may be called.
  ops.saveWorks = false;  // monitor or placement unreadable: nothing changes
  setter.set(true);
  EXPECT_FALSE(setter.on());
  EXPECT_EQ(ops.log, std::vector<std::string>{"save"});

  ops.log.clear();
  ops.saveWorks = true;
  ops.coverWorks = false;  // covering failed: restored, flag clear
  setter.set(true);
  EXPECT_FALSE(setter.on());
  EXPECT_EQ(ops.log, (std::vector<std::string>{"save", "cover", "restore"}));
}

TEST(WindowLogic, NavigationLeavesFullscreenAndResetsCapture) {
  fixture f;
  f.window.pageMessage(kToken + ":fullscreen");
  // The message asks for full screen and does not toggle it. If it toggled, this second one would
  // leave full screen, and the check on the next line would fail.
  f.window.pageMessage(kToken + ":fullscreen");
  EXPECT_TRUE(f.setter.on());
  f.window.navigationCompleted();
  EXPECT_FALSE(f.setter.on());
  // The second `setBridge` callback runs once for the completed navigation.
  EXPECT_EQ(f.resets, 1);
  EXPECT_EQ(f.ops.log, (std::vector<std::string>{"save", "cover", "restore"}));
}

TEST(WindowLogic, UpdatePhase) {
  // Each state holds a version, an installer path and a done flag. A version alone means a
  // download is under way, a path with done means the installer is ready, and done without a path
  // means there is nothing to install.
  struct row {
    std::vector<desktopUpdateState> states;
    bool launches;
    std::string end;  // "destroy" or "connect"
  } rows[] = {
      {{{"0.6.25", "", false}, {"", "/u/release-1/Tarvelo_Instalador_0.6.25.exe", true}}, true, "destroy"},
      {{{"0.6.25", "", false}, {"", "/u/release-1/Tarvelo_Instalador_0.6.25.exe", true}}, false, "connect"},
      {{{"", "", true}}, true, "connect"},
  };
  for (const auto& r : rows) {
    fixture f(kPublic);
    std::vector<std::string> launched;
    // Records the path before answering, so an attempt is counted even in the row where launching
    // fails.
    f.window.setInstallerLauncher([&](const std::string& p) { launched.push_back(p); return r.launches; });
    auto queue = std::make_shared<updateQueue>();
    // The cancel callback is only for giving up on the check early; a check that runs to its end
    // must not call it, whatever the result.
    f.window.beginUpdate(queue, [] { FAIL() << "cancelled"; });
    EXPECT_EQ(f.host.titles.back(), "Tarvelo — Verificando atualização…");
    EXPECT_NE(f.host.pages.back().find("Verificando se há uma atualização…"), std::string::npos);
    EXPECT_TRUE(f.host.running.count(kUpdateTimer));
    // A tick on an empty queue must leave the phase running, since the queue is polled and most
    // ticks may find nothing.
    f.window.timer(kUpdateTimer);  // nothing ready yet
    for (const auto& s : r.states) queue->tryPut(s);
    // Gives one tick for each queued state, so the download title appears before the final state
    // is handled.
    for (size_t i = 0; i < r.states.size(); i++) f.window.timer(kUpdateTimer);
    if (r.states.size() == 2) {
      EXPECT_NE(std::find(f.host.titles.begin(), f.host.titles.end(), "Tarvelo — Baixando atualização 0.6.25…"),
                f.host.titles.end());
      // The last page shown is still the download page, even after falling back to connecting,
      // because connecting navigates and doesn't call `showPage`.
      EXPECT_NE(f.host.pages.back().find("Baixando a atualização do Tarvelo…"), std::string::npos);
    }
    EXPECT_FALSE(f.host.running.count(kUpdateTimer));
    if (r.end == "destroy") {
      EXPECT_EQ(f.host.log.back(), "destroy");
    } else {
      // Reached both when there is no update and when the launcher returns false, so a failed
      // installer start still brings the user to the page.
      EXPECT_EQ(f.host.log.back(), "navigate " + kPublic + "?desktop=0.6.24");
    }
    EXPECT_EQ(launched.size(), r.states.back().path.empty() ? 0u : 1u);
  }
}

// The timer is what reads the queue, so without it no result would ever be noticed. The window
// must cancel the check and connect inside `beginUpdate`. The load timer fails here too, and
// navigation still goes ahead.
TEST(WindowLogic, UpdateTimerFailureConnectsAtOnce) {
  fixture f(kPublic);
  f.host.timersWork = false;
  bool cancelled = false;
  f.window.beginUpdate(std::make_shared<updateQueue>(), [&] { cancelled = true; });
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(f.host.log.back(), "navigate " + kPublic + "?desktop=0.6.24");
}

TEST(Scripts, StringLiteralsAndOrigins) {
  // Escaping "<" keeps a "</script>" inside the text from closing a script element. The last three
  // bytes are U+2028 in UTF-8, a line separator that older JavaScript did not accept in a string
  // literal.
  EXPECT_EQ(jsString("a\"b\\c\n\x01</script>\xE2\x80\xA8"), R"("a\"b\\c\n\u0001\u003c/script>\u2028")");
  EXPECT_EQ(urlOrigin("http://127.0.0.1:8744"), "http://127.0.0.1:8744");
  EXPECT_EQ(urlOrigin("https://Example.TEST/"), "https://example.test");
  // Origins are compared as text with `location.origin`, so they must have the browser's form:
  // lower-case scheme and host, no default port, no path or query. Port 443 goes here, while 8744
  // above stays.
  EXPECT_EQ(urlOrigin("HTTPS://example.test:443/x?y"), "https://example.test");
  EXPECT_EQ(urlOrigin("http://[::1]:9/"), "http://[::1]:9");
  // Text that can't be parsed as a URL gives an empty origin, not an error.
  EXPECT_EQ(urlOrigin("not a url"), "");
  std::string frame = frameScript("http://127.0.0.1:8744", kToken);
  EXPECT_NE(frame.find(R"(location.origin !== "http://127.0.0.1:8744")"), std::string::npos);
  EXPECT_NE(frame.find(R"(const desktopToken = "ABCDEFGHIJKLMNOPQRSTUVWX23";)"), std::string::npos);
  std::string capture = captureGlobalScript("https://example.test", "TOKEN");
  EXPECT_NE(capture.find(R"(Object.defineProperty(window, "tarveloNativeCapture", { value: "TOKEN" }))"), std::string::npos);
  EXPECT_NE(brandScript(kPublic, "\x89PNG").find(R"(const picture = "iVBORw==";)"), std::string::npos);
  EXPECT_EQ(statusPage("a<b"),
            "<!doctype html><html><head><meta charset=\"utf-8\"></head><body>"
            "<p style=\"font:16px system-ui;margin:24px\">a&lt;b</p></body></html>");
}

// The capture bridge's side of the window: a page at `source`, no targets.
class fakeBridgeHost : public bridgeHost {
 public:
  std::string source() override { return page; }
  void postJSON(const std::string& json) override { posted.push_back(json); }
  // Fails each request with a null buffer and a nonzero code, so no test here gets as far as
  // writing or delivering picture data.
  std::shared_ptr<sharedBuffer> createBuffer(size_t, uint32_t& code) override {
    code = 1;
    return nullptr;
  }
  uint8_t* memory(sharedBuffer&) override { return nullptr; }
  uint32_t deliver(const std::shared_ptr<sharedBuffer>&, const std::string&) override { return 1; }
  void release(const std::shared_ptr<sharedBuffer>&) override {}
  bool notify() override { return false; }
  std::vector<captureTarget> listTargets() override { return {}; }

  std::string page = kPublic;
  std::vector<std::string> posted;
};

// A window core over fakes, with the update folder and check replaced: `updateDir` is the
// folder for every URL, and each check is recorded.
struct startFixture {
  startFixture(const std::string& url, bool captureCapable, std::string updateDir, std::string brand = "") {
    windowStart s;
    s.url = url;
    s.publicInstance = kPublic;
    s.brandPicture = std::move(brand);
    // A capture run never starts in these tests.
    if (captureCapable)
      s.capture = [](const std::shared_ptr<base::Context>&, const captureTarget&, int, int, uint8_t*, size_t,
                     const captureProgress&, ackQueue&) { return base::Status::Error("no capture here"); };
    s.release = "0.6.24";
    // `updateDir` is copied into the lambda because the constructor's parameter is gone by the
    // time `start` asks for the folder.
    s.updateDir = [this, updateDir](const std::string& u) {
      dirAskedFor = u;
      return updateDir;
    };
    // Hands back the fixture's own queue, so a test can play the part of the check by putting
    // states into it. The context is kept to see whether the window cancels it.
    s.checkUpdate = [this](const std::shared_ptr<base::Context>& ctx, const std::string& dir) {
      checks.push_back(dir);
      checkCtx = ctx;
      return queue;
    };
    core = std::make_unique<windowCore>(host, ops, bridgeSide, std::move(s));
  }
  fakeHost host;
  fakeFullscreen ops;
  fakeBridgeHost bridgeSide;
  // Declared after the three fakes it refers to, so it is destroyed before them.
  std::unique_ptr<windowCore> core;
  std::string dirAskedFor;
  std::vector<std::string> checks;
  std::shared_ptr<base::Context> checkCtx;
  std::shared_ptr<updateQueue> queue = std::make_shared<updateQueue>();
};

// Scripts must be added before navigating, or the first page would load without them. The update
// folder is empty in each row, which skips the check and goes straight to connecting.
TEST(WindowStart, ScriptsComeBeforeTheFirstPage) {
  // Each row: URL, whether the web view can carry capture, brand picture; whether a bridge
  // (and its script) comes.
  struct row {
    std::string url;
    bool capable;
    std::string brand;
    bool bridge;
  } rows[] = {
      {kPublic, true, "", true},
      {kPublic, true, "PNG", true},
      {kPublic, false, "", false},          // a web view without shared buffers
      {"http://127.0.0.1:8744", true, "", false},  // a local server never gets native capture
      {"http://127.0.0.1:8744", true, "PNG", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.url + (r.capable ? " capable " : " ") + r.brand);
    startFixture f(r.url, r.capable, "", r.brand);
    EXPECT_FALSE(f.core->started());
    f.core->start();
    ASSERT_TRUE(f.core->started());
    // An ASSERT, because the next lines dereference the bridge when the row expects one.
    ASSERT_EQ(f.core->bridge() != nullptr, r.bridge);
    std::string origin = urlOrigin(r.url);
    std::vector<std::string> want;
    // The capture script carries the bridge's token and the frame script the window's. Both are
    // made by the core, so the expected text has to be built from what it reports.
    if (r.bridge) want.push_back("add " + captureGlobalScript(origin, f.core->bridge()->token()));
    want.push_back("add " + frameScript(origin, f.core->logic().token()));
    // The brand script is tied to the public address and not to the row's origin, and it is added
    // for a local server as well.
    if (!r.brand.empty()) want.push_back("add " + brandScript(kPublic, r.brand));
    want.insert(want.end(), {"title " + std::string(kTitleConnecting), "start 1 15000",
                             "navigate " + startURL(r.url, kPublic, "0.6.24")});
    EXPECT_EQ(f.host.log, want);
    EXPECT_EQ(f.dirAskedFor, r.url);
    EXPECT_TRUE(f.checks.empty());
  }
}

TEST(WindowStart, PageTextsReachTheBridgeOnlyWhenThereIsOne) {
  for (bool capable : {true, false}) {
    startFixture f(kPublic, capable, "");
    f.core->start();
    // Without a bridge there is no token to ask for, so a well-formed filler is used. The message
    // must then be dropped because no bridge exists, not because its JSON is malformed.
    std::string token = f.core->bridge() ? f.core->bridge()->token() : "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    f.core->logic().pageMessage(R"({"token":")" + token + R"(","action":"list","id":"7"})");
    if (capable) {
      ASSERT_EQ(f.bridgeSide.posted.size(), 1u);
      // The target list is empty, yet the request still gets an answer of type "targets".
      EXPECT_NE(f.bridgeSide.posted[0].find(R"("type":"targets")"), std::string::npos) << f.bridgeSide.posted[0];
    } else {
      EXPECT_TRUE(f.bridgeSide.posted.empty());
    }
    // The window's own token still works either way.
    f.core->logic().pageMessage(f.core->logic().token());
    EXPECT_TRUE(f.core->logic().pageLoaded());
  }
}

TEST(WindowStart, UpdateFolderStartsTheCheckUnderTheWindowContext) {
  startFixture f(kPublic, true, "/updates", "PNG");
  f.core->start();
  ASSERT_EQ(f.checks, std::vector<std::string>{"/updates"});
  // The check must share the window's context itself, since ending the window is what stops the
  // check.
  EXPECT_EQ(f.checkCtx, f.core->context());
  // The scripts first, then the update phase; no connection yet.
  ASSERT_EQ(f.host.log.size(), 6u);
  for (int i = 0; i < 3; i++) EXPECT_EQ(f.host.log[i].rfind("add ", 0), 0u) << f.host.log[i];
  EXPECT_EQ(std::vector<std::string>(f.host.log.begin() + 3, f.host.log.end()),
            (std::vector<std::string>{"title " + std::string(kTitleChecking), "page", "start 2 100"}));
  EXPECT_FALSE(f.core->context()->done());

  // The check reports no update: the window connects.
  f.host.log.clear();
  desktopUpdateState none;
  // Done with an empty path is the "no update" result.
  none.done = true;
  ASSERT_TRUE(f.queue->tryPut(none));
  f.core->logic().timer(kUpdateTimer);
  EXPECT_EQ(f.host.log.back(), "navigate " + startURL(kPublic, kPublic, "0.6.24"));

  // The window ends: capture and update work end with it.
  f.core->end();
  EXPECT_EQ(f.core->bridge(), nullptr);
  EXPECT_TRUE(f.core->context()->done());
}

// The same fallback as in the window logic test, but through the core: cancelling has to reach the
// context that the check was given. The local URL also shows that an update folder starts a check
// without the public address.
TEST(WindowStart, UpdateTimerFailureCancelsTheCheckAndConnects) {
  startFixture f("http://127.0.0.1:8744", true, "/updates");
  f.host.timersWork = false;
  f.core->start();
  ASSERT_EQ(f.checks.size(), 1u);
  EXPECT_TRUE(f.checkCtx->done());
  EXPECT_EQ(f.host.log.back(), "navigate http://127.0.0.1:8744");
  EXPECT_EQ(f.host.titles.back(), kTitleConnecting);
}

}  // namespace
}  // namespace desktop
