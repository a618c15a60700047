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
  bool startTimer(int id, int ms) override {
    log.push_back("start " + std::to_string(id) + " " + std::to_string(ms));
    running.insert(id);
    return timersWork;
  }
  void killTimer(int id) override { log.push_back("kill " + std::to_string(id)); running.erase(id); }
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
  void destroy() override { log.push_back("destroy"); }

  std::vector<std::string> log, titles, pages;
  std::set<int> running;
  bool timersWork = true, retry = true, captionWorks = true;
  std::function<void()> whileAsking;
};

class fakeFullscreen : public fullscreenOps {
 public:
  bool save() override { log.push_back("save"); return saveWorks; }
  bool cover() override { log.push_back("cover"); return coverWorks; }
  void restore() override { log.push_back("restore"); }
  std::vector<std::string> log;
  bool saveWorks = true, coverWorks = true;
};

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

TEST(WindowLogic, StartURLAndLoadedTitle) {
  EXPECT_EQ(startURL(kPublic, kPublic, "0.6.24"), kPublic + "?desktop=0.6.24");
  EXPECT_EQ(startURL("https://example.test", kPublic, "0.6.24"), "https://example.test");
  EXPECT_EQ(startURL("http://127.0.0.1:8744", kPublic, "0.6.24"), "http://127.0.0.1:8744");
  EXPECT_EQ(startURL(kPublic, kPublic, "0.6"), kPublic);
  EXPECT_EQ(loadedTitle("0.6.24"), "Tarvelo · 0.6.24");
  EXPECT_EQ(loadedTitle("0.06.24"), "Tarvelo");
  EXPECT_EQ(downloadingTitle("0.6.25"), "Tarvelo — Baixando atualização 0.6.25…");
}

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
      f.host.log.clear();
      f.window.pageMessage(kToken + r.suffix);
      std::string want = frame ? r.after : r.before;
      if (want == "bridge") {
        EXPECT_EQ(f.bridge, std::vector<std::string>{kToken + r.suffix}) << r.suffix << frame;
        EXPECT_TRUE(f.host.log.empty()) << r.suffix;
      } else if (want == "save") {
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
  std::string other = "ZZZZZZZZZZZZZZZZZZZZZZZZZZ";
  for (const char* s : {":close", ":custom-frame", ":fullscreen", ""}) f.window.pageMessage(other + s);
  f.window.pageMessage(" " + kToken);
  EXPECT_TRUE(f.host.log.empty());
  EXPECT_EQ(f.bridge.size(), 5u);
  EXPECT_FALSE(f.window.pageLoaded());
}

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
  EXPECT_FALSE(f.window.customFrame());
  EXPECT_EQ(f.host.log, std::vector<std::string>{"caption"});  // no bar without the frame
  f.host.captionWorks = true;
  f.window.pageMessage(kToken + ":custom-frame");
  EXPECT_TRUE(f.window.customFrame());
  ASSERT_EQ(f.host.log.size(), 3u);
  EXPECT_EQ(f.host.log[2],
            R"(script document.getElementById("desktopBar").hidden = false; document.body.classList.add("desktop-shell");)");
  // Later requests show the bar again even when the caption is already gone.
  f.host.captionWorks = false;
  f.host.log.clear();
  f.window.pageMessage(kToken + ":custom-frame");
  EXPECT_TRUE(f.window.customFrame());
  EXPECT_EQ(f.host.log.size(), 2u);
  f.window.navigationCompleted();
  EXPECT_TRUE(f.window.customFrame());
}

TEST(WindowLogic, TitleMoments) {
  fixture f;
  f.window.connect();
  EXPECT_EQ(f.host.log, (std::vector<std::string>{"title Tarvelo — Conectando…", "start 1 15000",
                                                   "navigate http://127.0.0.1:8744"}));
  f.window.pageMessage(kToken);
  EXPECT_TRUE(f.window.pageLoaded());
  EXPECT_EQ(f.host.titles.back(), "Tarvelo · 0.6.24");
  EXPECT_FALSE(f.host.running.count(kLoadTimer));
  // The watchdog after a load does nothing.
  f.host.log.clear();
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
  f.window.timer(kLoadTimer);
  EXPECT_EQ(f.host.log, (std::vector<std::string>{
                            "kill 1", "title Tarvelo — Falha ao carregar", std::string("ask ") + kLoadFailedText,
                            "title Tarvelo — Conectando…", "start 1 15000", "navigate http://127.0.0.1:8744"}));

  // The page loads while the box is open: Retry then does nothing.
  f.host.log.clear();
  f.host.whileAsking = [&] { f.window.pageMessage(kToken); };
  f.window.timer(kLoadTimer);
  EXPECT_TRUE(f.window.pageLoaded());
  EXPECT_EQ(f.host.titles.back(), "Tarvelo · 0.6.24");
  for (const auto& l : f.host.log) EXPECT_EQ(l.find("navigate"), std::string::npos);

  // Cancel leaves the failure title until a late token arrives.
  f.host.whileAsking = nullptr;
  f.window.connect();
  f.host.retry = false;
  f.host.log.clear();
  f.window.timer(kLoadTimer);
  EXPECT_EQ(f.host.titles.back(), "Tarvelo — Falha ao carregar");
  EXPECT_EQ(f.host.log.back(), std::string("ask ") + kLoadFailedText);
  f.window.pageMessage(kToken);
  EXPECT_EQ(f.host.titles.back(), "Tarvelo · 0.6.24");
}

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
  f.window.pageMessage(kToken + ":fullscreen");
  EXPECT_TRUE(f.setter.on());
  f.window.navigationCompleted();
  EXPECT_FALSE(f.setter.on());
  EXPECT_EQ(f.resets, 1);
  EXPECT_EQ(f.ops.log, (std::vector<std::string>{"save", "cover", "restore"}));
}

TEST(WindowLogic, UpdatePhase) {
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
    f.window.setInstallerLauncher([&](const std::string& p) { launched.push_back(p); return r.launches; });
    auto queue = std::make_shared<updateQueue>();
    f.window.beginUpdate(queue, [] { FAIL() << "cancelled"; });
    EXPECT_EQ(f.host.titles.back(), "Tarvelo — Verificando atualização…");
    EXPECT_NE(f.host.pages.back().find("Verificando se há uma atualização…"), std::string::npos);
    EXPECT_TRUE(f.host.running.count(kUpdateTimer));
    f.window.timer(kUpdateTimer);  // nothing ready yet
    for (const auto& s : r.states) queue->tryPut(s);
    for (size_t i = 0; i < r.states.size(); i++) f.window.timer(kUpdateTimer);
    if (r.states.size() == 2) {
      EXPECT_NE(std::find(f.host.titles.begin(), f.host.titles.end(), "Tarvelo — Baixando atualização 0.6.25…"),
                f.host.titles.end());
      EXPECT_NE(f.host.pages.back().find("Baixando a atualização do Tarvelo…"), std::string::npos);
    }
    EXPECT_FALSE(f.host.running.count(kUpdateTimer));
    if (r.end == "destroy") {
      EXPECT_EQ(f.host.log.back(), "destroy");
    } else {
      EXPECT_EQ(f.host.log.back(), "navigate " + kPublic + "?desktop=0.6.24");
    }
    EXPECT_EQ(launched.size(), r.states.back().path.empty() ? 0u : 1u);
  }
}

TEST(WindowLogic, UpdateTimerFailureConnectsAtOnce) {
  fixture f(kPublic);
  f.host.timersWork = false;
  bool cancelled = false;
  f.window.beginUpdate(std::make_shared<updateQueue>(), [&] { cancelled = true; });
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(f.host.log.back(), "navigate " + kPublic + "?desktop=0.6.24");
}

TEST(Scripts, StringLiteralsAndOrigins) {
  EXPECT_EQ(jsString("a\"b\\c\n\x01</script>\xE2\x80\xA8"), R"("a\"b\\c\n\u0001\u003c/script>\u2028")");
  EXPECT_EQ(urlOrigin("http://127.0.0.1:8744"), "http://127.0.0.1:8744");
  EXPECT_EQ(urlOrigin("https://Example.TEST/"), "https://example.test");
  EXPECT_EQ(urlOrigin("HTTPS://example.test:443/x?y"), "https://example.test");
  EXPECT_EQ(urlOrigin("http://[::1]:9/"), "http://[::1]:9");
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

}  // namespace
}  // namespace desktop
