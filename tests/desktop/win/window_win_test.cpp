// The Win32 window under wine with a stand-in web view: the class, the title and size, the
// page's window commands through the real window procedure, fullscreen, the load watchdog and
// its box, and the start-up box when no WebView2 runtime is installed. Needs a display (Xvfb).
#include <windows.h>
#include <shlobj.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/update/release.h"
#include "desktop/webview2/webview2.h"
#include "base/wide_text.h"
#include "desktop/window/win_shell.h"
#include "desktop/window/window_logic.h"

namespace desktop {
namespace {

constexpr UINT kInject = WM_APP + 0x40;  // lParam: a new std::string, the page's message

// A web view that embeds nothing: it records what the window asks of it and lets the test
// post page messages, which arrive on the window thread as the real ones would.
class standInView : public webHost {
 public:
  base::Status embed(HWND w) override {
    window = w;
    previous = reinterpret_cast<WNDPROC>(SetWindowLongPtrW(w, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(hook)));
    SetPropW(w, L"standInView", this);
    if (onEmbedded) onEmbedded(w);
    return base::Status::OK();
  }
  void navigate(const std::string& url) override { record("navigate " + url); }
  void navigateToString(const std::string&) override { record("page"); }
  void addScript(const std::string& s) override {
    std::lock_guard lock(mu);
    scripts.push_back(s);
  }
  void executeScript(const std::string& s) override { record("execute " + s); }
  void onMessage(std::function<void(const std::string&)> f) override { message = std::move(f); }
  void onNavigationCompleted(std::function<void()> f) override { navigated = std::move(f); }
  void fitTo(HWND) override {}
  void show() override {}
  void focus() override {}
  void parentMoved() override {}
  void disableMenusAndDevTools() override {}
  bool captureCapable() override { return false; }
  std::string source() override { return ""; }
  HRESULT postJSON(const std::string&) override { return S_OK; }
  HRESULT createSharedBuffer(uint64_t, void*&, uint8_t*&) override { return E_NOTIMPL; }
  HRESULT postSharedBuffer(void*, const std::string&) override { return E_NOTIMPL; }
  void releaseBuffer(void*) override {}

  void record(const std::string& s) {
    std::lock_guard lock(mu);
    log.push_back(s);
  }
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mu);
    return log;
  }
  // The desktop token, read from the frame script the window added.
  std::string token() {
    std::lock_guard lock(mu);
    for (const auto& s : scripts) {
      auto at = s.find("const desktopToken = \"");
      if (at != std::string::npos) return s.substr(at + 22, 26);
    }
    return "";
  }

  static LRESULT CALLBACK hook(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
    auto* self = static_cast<standInView*>(GetPropW(w, L"standInView"));
    if (msg == kInject) {
      std::unique_ptr<std::string> text(reinterpret_cast<std::string*>(lp));
      if (self->message) self->message(*text);
      return 0;
    }
    if (msg == WM_NCDESTROY) RemovePropW(w, L"standInView");
    return CallWindowProcW(self->previous, w, msg, wp, lp);
  }

  HWND window = nullptr;
  WNDPROC previous = nullptr;
  std::function<void(HWND)> onEmbedded;  // starts the test's driver
  std::function<void(const std::string&)> message;
  std::function<void()> navigated;
  std::mutex mu;
  std::vector<std::string> log, scripts;  // guarded by mu
};

// Runs on its own thread while the window's message loop runs on the test's thread.
class driver {
 public:
  explicit driver(standInView& view) : view_(view) {}
  // Delivered on the window thread, which has handled it when this returns.
  void post(const std::string& text) {
    SendMessageW(view_.window, kInject, 0, reinterpret_cast<LPARAM>(new std::string(text)));
  }
  // Waits until the window thread has handled everything posted so far.
  void settle() { SendMessageW(view_.window, WM_NULL, 0, 0); }
  std::string title() {
    wchar_t buf[256];
    int n = GetWindowTextW(view_.window, buf, 256);
    return base::narrow(std::wstring_view(buf, size_t(n > 0 ? n : 0)));
  }
  RECT rect() {
    RECT r{};
    GetWindowRect(view_.window, &r);
    return r;
  }
  LONG_PTR style() { return GetWindowLongPtrW(view_.window, GWL_STYLE); }
  // Waits for a condition the window reaches through the system (no upper bound that a slow
  // machine could miss: at most a minute).
  bool eventually(const std::function<bool()>& f) {
    for (int i = 0; i < 600; i++) {
      if (f()) return true;
      Sleep(100);
    }
    return f();
  }

 private:
  standInView& view_;
};

// With TARVELO_TEST_SCREENSHOT set (a folder), the screen is saved there as <name>.bmp for a
// person to look at.
void screenshot(const char* name) {
  const char* folder = std::getenv("TARVELO_TEST_SCREENSHOT");
  if (!folder) return;
  Sleep(1500);  // let the window system paint
  int w = GetSystemMetrics(SM_CXSCREEN), h = GetSystemMetrics(SM_CYSCREEN);
  HDC screen = GetDC(nullptr);
  HDC mem = CreateCompatibleDC(screen);
  BITMAPINFO bi{};
  bi.bmiHeader = {sizeof(BITMAPINFOHEADER), w, -h, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
  void* bits = nullptr;
  HBITMAP bmp = CreateDIBSection(screen, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
  HGDIOBJ old = SelectObject(mem, bmp);
  BitBlt(mem, 0, 0, w, h, screen, 0, 0, SRCCOPY);
  SelectObject(mem, old);
  std::string path = std::string(folder) + "/" + name + ".bmp";
  if (FILE* f = std::fopen(path.c_str(), "wb")) {
    DWORD size = DWORD(w) * DWORD(h) * 4;
    BITMAPFILEHEADER fh{0x4D42, DWORD(sizeof(BITMAPFILEHEADER) + sizeof(BITMAPINFOHEADER) + size), 0, 0,
                        DWORD(sizeof(BITMAPFILEHEADER) + sizeof(BITMAPINFOHEADER))};
    std::fwrite(&fh, sizeof fh, 1, f);
    std::fwrite(&bi.bmiHeader, sizeof bi.bmiHeader, 1, f);
    std::fwrite(bits, 1, size, f);
    std::fclose(f);
  }
  DeleteObject(bmp);
  DeleteDC(mem);
  ReleaseDC(nullptr, screen);
}

windowSetup standInSetup(standInView*& view, std::function<void(standInView&)> drive) {
  windowSetup s;
  s.publicInstance = "https://public.example/";
  s.runtimeVersion = [](std::string& v) {
    v = "120.0.0.0";
    return base::Status::OK();
  };
  s.makeHost = [&view, drive](const std::wstring&) {
    auto v = std::make_unique<standInView>();
    view = v.get();
    standInView* raw = v.get();
    v->onEmbedded = [raw, drive](HWND) { std::thread([raw, drive] { drive(*raw); }).detach(); };
    return v;
  };
  return s;
}

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

TEST(Win32Window, CommandsTitlesFrameAndFullscreen) {
  standInView* view = nullptr;
  std::atomic<bool> done{false};
  std::vector<std::string> failures;
  auto check = [&](bool ok, const std::string& what) {
    if (!ok) failures.push_back(what);
  };
  auto drive = [&](standInView& v) {
    driver d(v);
    d.settle();
    wchar_t cls[64];
    GetClassNameW(v.window, cls, 64);
    check(std::wstring(cls) == kWindowClass, "class name");
    RECT r = d.rect();
    check(r.right - r.left == 1100 && r.bottom - r.top == 720, "outer size 1100x720");
    check((d.style() & (WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN)) == (WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN), "style");
    check(d.title() == kTitleConnecting, "connecting title: " + d.title());
    check(GetClassLongPtrW(v.window, GCLP_HICON) != 0, "icon from the resources");
    std::string token = v.token();
    check(token.size() == 26, "desktop token in the frame script");
    screenshot("window-connecting");

    // Frame commands before the custom frame are not window commands.
    d.post(token + ":minimize");
    d.post(token + ":maximize");
    check(!IsIconic(v.window) && !IsZoomed(v.window), "minimize/maximize before the custom frame");

    d.post(token);
    check(d.title() == "Tarvelo · " + buildReleaseVersion(), "loaded title: " + d.title());

    d.post(token + ":custom-frame");
    check((d.style() & WS_CAPTION) == 0, "caption removed");
    auto log = v.snapshot();
    check(!log.empty() && log.back().find("desktopBar") != std::string::npos, "title bar shown in the page");

    // The window system may settle a change a little later (wine syncs with the X server), so
    // each state is awaited.
    auto text = [](const RECT& r) {
      return std::to_string(r.left) + "," + std::to_string(r.top) + " " + std::to_string(r.right) + "," +
             std::to_string(r.bottom);
    };
    auto same = [](RECT a, RECT b) { return EqualRect(&a, &b) != 0; };
    RECT initial = d.rect();
    d.post(token + ":maximize");
    check(d.eventually([&] { return IsZoomed(v.window) != 0; }), "maximized");
    d.post(token + ":maximize");
    check(d.eventually([&] { return !IsZoomed(v.window) && same(d.rect(), initial); }),
          "restored: " + text(initial) + " -> " + text(d.rect()));

    MONITORINFO mi{};
    mi.cbSize = sizeof mi;
    GetMonitorInfoW(MonitorFromWindow(v.window, MONITOR_DEFAULTTONEAREST), &mi);
    d.post(token + ":fullscreen");
    d.post(token + ":fullscreen");
    check(d.eventually([&] { return same(d.rect(), mi.rcMonitor); }),
          "fullscreen covers the whole monitor: " + text(d.rect()));
    check((d.style() & 0x00CF0000) == 0, "no frame in fullscreen");
    d.post(token + ":windowed");
    check(d.eventually([&] { return same(d.rect(), initial); }),
          "windowed again at the saved place: " + text(initial) + " -> " + text(d.rect()));
    check((d.style() & WS_THICKFRAME) != 0, "style restored");

    screenshot("window-custom-frame");

    d.post(token + ":minimize");
    check(d.eventually([&] { return IsIconic(v.window) != 0; }), "minimized");
    ShowWindow(v.window, SW_RESTORE);

    d.post("AAAAAAAAAAAAAAAAAAAAAAAAAA:close");
    check(IsWindow(v.window) != 0, "another token closes nothing");
    done = true;
    d.post(token + ":close");
  };
  auto setup = standInSetup(view, drive);
  auto st = openWindowWith("http://127.0.0.1:9", {}, setup);
  EXPECT_TRUE(st.ok()) << st.message();
  EXPECT_TRUE(done) << "the window closed before the commands ran";
  for (const auto& f : failures) ADD_FAILURE() << f;
  ASSERT_NE(view, nullptr);
  auto log = view->snapshot();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.front(), "navigate http://127.0.0.1:9");  // local: no "?desktop=" query
}

TEST(Win32Window, LoadWatchdogAsksAndRetryConnectsAgain) {
  std::string dialogs = "window_win_test_dialogs.txt";
  std::remove(dialogs.c_str());
  _putenv_s("TARVELO_DIALOG_LOG", dialogs.c_str());
  _putenv_s("TARVELO_DIALOG_ANSWER", "retry");
  standInView* view = nullptr;
  std::string titleAfterBox;
  auto drive = [&](standInView& v) {
    driver d(v);
    // The box answers itself with Retry: the window connects again.
    d.eventually([&] { return readFile(dialogs).find("0x15 ") != std::string::npos; });
    d.eventually([&] {
      auto log = v.snapshot();
      return std::count(log.begin(), log.end(), "navigate https://public.example/?desktop=" + buildReleaseVersion()) >= 2;
    });
    titleAfterBox = d.title();
    PostMessageW(v.window, WM_CLOSE, 0, 0);
  };
  auto setup = standInSetup(view, drive);
  auto st = openWindowWith(setup.publicInstance, {.skipUpdateOnce = true}, setup);
  _putenv_s("TARVELO_DIALOG_LOG", "");
  _putenv_s("TARVELO_DIALOG_ANSWER", "");
  EXPECT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(readFile(dialogs), std::string("0x15 ") + kLoadFailedText + "\n");
  EXPECT_EQ(titleAfterBox, kTitleConnecting);  // Retry connected again
}

TEST(Win32Window, NoRuntimeShowsTheInstallBoxAndOpensNoWindow) {
  std::string dialogs = "window_win_test_runtime.txt";
  std::remove(dialogs.c_str());
  _putenv_s("TARVELO_DIALOG_LOG", dialogs.c_str());
  // The product's own set-up: wine has no WebView2 runtime.
  auto st = openWindow("https://public.example/", {.skipUpdateOnce = true});
  _putenv_s("TARVELO_DIALOG_LOG", "");
  EXPECT_EQ(st.message(), "Instale o Microsoft WebView2 Runtime para abrir o Tarvelo no Windows.");
  EXPECT_EQ(readFile(dialogs), "0x10 Instale o Microsoft WebView2 Runtime para abrir o Tarvelo no Windows.\n");
  EXPECT_EQ(FindWindowW(kWindowClass, nullptr), nullptr);
}

// An installed runtime (per-user) whose client library cannot make an environment: found,
// called with the user data folder, and its failure ends in the embedding box.
TEST(Win32Window, InstalledRuntimeIsFoundAndItsFailureShowsTheWebViewBox) {
  const wchar_t* key = L"Software\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  std::wstring location = std::wstring(temp) + L"tarvelo-fake-webview2";
  std::wstring libraryFolder = location + L"\\121.0.2277.4\\EBWebView\\x64";
  SHCreateDirectoryExW(nullptr, libraryFolder.c_str(), nullptr);
  ASSERT_TRUE(CopyFileW(base::widen(TARVELO_FAKE_WEBVIEW2).c_str(), (libraryFolder + L"\\EmbeddedBrowserWebView.dll").c_str(),
                        FALSE));
  HKEY k;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, key, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &k, nullptr), ERROR_SUCCESS);
  auto setString = [&](const wchar_t* name, const std::wstring& value) {
    RegSetValueExW(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   DWORD((value.size() + 1) * sizeof(wchar_t)));
  };
  setString(L"pv", L"121.0.2277.4");
  setString(L"location", location);
  RegCloseKey(k);
  struct removeKey {
    const wchar_t* key;
    ~removeKey() { RegDeleteKeyW(HKEY_CURRENT_USER, key); }
  } cleanup{key};

  std::string version;
  ASSERT_TRUE(webview2::runtimeVersion(version).ok());
  EXPECT_EQ(version, "121.0.2277.4");

  std::string dialogs = "window_win_test_webview.txt", record = "window_win_test_client.txt";
  std::remove(dialogs.c_str());
  std::remove(record.c_str());
  _putenv_s("TARVELO_DIALOG_LOG", dialogs.c_str());
  _putenv_s("TARVELO_RECORD", record.c_str());
  auto st = openWindow("https://public.example/", {.skipUpdateOnce = true});
  _putenv_s("TARVELO_DIALOG_LOG", "");
  _putenv_s("TARVELO_RECORD", "");
  EXPECT_EQ(st.message(), "Não foi possível iniciar o WebView2. Verifique a instalação do runtime.");
  EXPECT_EQ(readFile(dialogs), "0x10 Não foi possível iniciar o WebView2. Verifique a instalação do runtime.\n");
  std::string call = readFile(record);
  EXPECT_EQ(call.substr(0, 6), "1 0 - ") << call;
  EXPECT_TRUE(call.ends_with("\\Tarvelo\\WebView2\n")) << call;
  EXPECT_EQ(FindWindowW(kWindowClass, nullptr), nullptr);  // destroyed before the box
}

}  // namespace
}  // namespace desktop
