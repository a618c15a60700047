// The Windows platform layer of the desktop window: a Win32 top-level window holding a web view.
#include <windows.h>
#include <dwmapi.h>
#include <objbase.h>
#include <shlobj.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "base/json.h"
#include "desktop/capture/bridge.h"
#include "desktop/capture/win_targets.h"
#include "desktop/update/release.h"
#include "desktop/update/update.h"
#include "desktop/webview2/webview2.h"
#include "base/wide_text.h"
#include "desktop/window/scripts.h"
#include "desktop/window/shell.h"
#include "desktop/window/win_shell.h"
#include "desktop/window/window_logic.h"

namespace desktop {
namespace {

const char kNoRuntime[] = "Instale o Microsoft WebView2 Runtime para abrir o Tarvelo no Windows.";
const char kNoProfile[] = "Não foi possível encontrar a pasta do perfil do Windows.";
const char kNoModule[] = "Não foi possível inicializar a janela do Tarvelo";
const char kNoClass[] = "Não foi possível registrar a janela do Tarvelo";
const char kNoWindow[] = "Não foi possível abrir a janela do Tarvelo";
const char kNoWebView[] = "Não foi possível iniciar o WebView2. Verifique a instalação do runtime.";

constexpr UINT kErrorBox = MB_OK | MB_ICONERROR;         // 0x10
constexpr UINT kRetryBox = MB_RETRYCANCEL | MB_ICONERROR;  // 0x15
constexpr LONG_PTR kCaption = 0x00C00000;                // WS_CAPTION
// Includes the bits of kCaption; clearing it also removes the sizing border, system menu, minimize
// and maximize buttons.
constexpr LONG_PTR kOverlapped = 0x00CF0000;             // WS_OVERLAPPEDWINDOW
// Changes neither place, size nor order; its one effect is that Windows works out the frame again
// and sends WM_NCCALCSIZE.
constexpr UINT kFrameChanged = SWP_NOSIZE | SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED;  // 0x37
constexpr UINT kCover = SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED;                                 // 0x34
constexpr DWORD kDarkMode = 20;       // DWMWA_USE_IMMERSIVE_DARK_MODE
constexpr DWORD kBorderColor = 34;    // DWMWA_BORDER_COLOR
constexpr DWORD kColorNone = 0xFFFFFFFE;

// ---- message boxes and their test hook

int dialogAnswer(UINT flags) {
  const char* a = std::getenv("TARVELO_DIALOG_ANSWER");
  std::string answer = a ? a : "";
  if (answer == "retry") return IDRETRY;
  if (answer == "ok") return IDOK;
  // The low four bits name the button set. kErrorBox gives 0x10 & 0xF = 0, which is MB_OK, so
  // IDOK; kRetryBox gives 0x15 & 0xF = 5, so IDCANCEL.
  return (flags & 0xF) == MB_OK ? IDOK : IDCANCEL;
}

int pendingAnswer = 0;  // the answer the hook gives to the box now open on this thread

// Called for each top-level window of the thread; FALSE stops the search at the first dialog.
BOOL CALLBACK answerBox(HWND w, LPARAM) {
  wchar_t cls[16];
  // "#32770" is the system's class for dialog boxes. A longer class name is cut to fit the array
  // and cannot match.
  if (GetClassNameW(w, cls, 16) && std::wstring(cls) == L"#32770") {
    // The same message a click on that button sends, so MessageBoxW() returns pendingAnswer.
    PostMessageW(w, WM_COMMAND, MAKEWPARAM(pendingAnswer, BN_CLICKED), 0);
    return FALSE;
  }
  return TRUE;
}

// Runs inside the box's own message loop, which dispatches the timer. It repeats each second until
// messageBox() kills it, so a box not yet open at one tick is found at a later one.
void CALLBACK answerTimer(HWND, UINT, UINT_PTR id, DWORD) {
  EnumThreadWindows(GetCurrentThreadId(), answerBox, 0);
}

}  // namespace

// Without TARVELO_DIALOG_LOG this is a plain MessageBoxW(). With it, the box is written to that
// log and answered by a timer.
int messageBox(HWND owner, const std::string& text, UINT flags) {
  const char* log = std::getenv("TARVELO_DIALOG_LOG");
  UINT_PTR timer = 0;
  if (log && *log) {
    char hex[16];
    // The flags lead the line: kErrorBox gives "0x10 " and kRetryBox "0x15 ", each followed by the
    // text.
    std::snprintf(hex, sizeof hex, "0x%02x ", flags);
    // Appends in binary mode, so line ends stay a bare "\n". If the file cannot be opened, the
    // line is lost but the box is still answered.
    if (FILE* f = _wfopen(base::widen(log).c_str(), L"ab")) {
      std::fprintf(f, "%s%s\n", hex, text.c_str());
      std::fclose(f);
    }
    // Set before the timer starts, because answerBox() reads it.
    pendingAnswer = dialogAnswer(flags);
    // Without a window Windows picks the id, which is kept for KillTimer().
    timer = SetTimer(nullptr, 0, 1000, answerTimer);
  }
  int r = MessageBoxW(owner, base::widen(text).c_str(), L"Tarvelo", flags);
  if (timer) KillTimer(nullptr, timer);
  return r;
}

namespace {

// ---- the WebView2 host layer behind the window's interface

class webview2Host : public webHost {
 public:
  // Each method hands its call straight to h_. winShell knows only webHost, so
  // windowSetup::makeHost can supply a different one.
  explicit webview2Host(const std::wstring& folder) : h_(folder) {}
  base::Status embed(HWND w) override { return h_.embed(w); }
  void navigate(const std::string& url) override { h_.navigate(url); }
  void navigateToString(const std::string& html) override { h_.navigateToString(html); }
  void addScript(const std::string& s) override { h_.addScript(s); }
  void executeScript(const std::string& s) override { h_.executeScript(s); }
  void onMessage(std::function<void(const std::string&)> f) override { h_.onMessage(std::move(f)); }
  void onNavigationCompleted(std::function<void()> f) override { h_.onNavigationCompleted(std::move(f)); }
  void fitTo(HWND w) override { h_.fitTo(w); }
  void show() override { h_.show(); }
  void focus() override { h_.focus(); }
  void parentMoved() override { h_.parentMoved(); }
  void disableMenusAndDevTools() override { h_.disableMenusAndDevTools(); }
  bool captureCapable() override { return h_.captureCapable(); }
  std::string source() override { return h_.source(); }
  HRESULT postJSON(const std::string& json) override { return h_.postJSON(json); }
  HRESULT createSharedBuffer(uint64_t size, void*& buffer, uint8_t*& memory) override {
    return h_.createSharedBuffer(size, buffer, memory);
  }
  HRESULT postSharedBuffer(void* buffer, const std::string& data) override { return h_.postSharedBuffer(buffer, data); }
  // Static in the host class, so it needs no h_.
  void releaseBuffer(void* buffer) override { webview2::host::releaseBuffer(buffer); }

 private:
  webview2::host h_;
};

// One session's shared buffer: the host's COM reference and its memory.
class comBuffer : public sharedBuffer {
 public:
  comBuffer(webHost& web, void* buffer, uint8_t* memory, size_t size)
      : web_(web), buffer_(buffer), memory_(memory), size_(size) {}
  // After an earlier drop() buffer_ is null, so the COM reference is given back exactly once.
  ~comBuffer() override { drop(); }
  size_t size() const override { return size_; }
  // drop() does not clear this address; it must not be used after release().
  uint8_t* memory() const { return memory_; }
  void* object() const { return buffer_; }
  void drop() {
    if (buffer_) web_.releaseBuffer(buffer_);
    buffer_ = nullptr;
  }

 private:
  // The host has to outlive the buffer.
  webHost& web_;
  void* buffer_;
  uint8_t* memory_;
  size_t size_;
};

// The Win32 counterpart of the GTK shell, with the same three interfaces. Messages arrive in
// proc(), go on to handle(), and from there to the web view, the core's logic or the bridge. Calls
// from the core go the other way, to Win32 or web_.
class winShell : public windowHost, public fullscreenOps, public bridgeHost {
 public:
  winShell(std::string url, const OpenWindowOptions& options, const windowSetup& setup)
      : url_(std::move(url)), options_(options), setup_(setup) {}

  base::Status run();

  // windowHost
  void setTitle(const std::string& title) override { SetWindowTextW(window_, base::widen(title).c_str()); }
  void navigate(const std::string& url) override { web_->navigate(url); }
  void showPage(const std::string& html) override { web_->navigateToString(html); }
  // Windows repeats the timer every ms milliseconds until killTimer(). Starting an id that is
  // already running replaces it.
  bool startTimer(int id, int ms) override { return SetTimer(window_, UINT_PTR(id), UINT(ms), nullptr) != 0; }
  void killTimer(int id) override { KillTimer(window_, UINT_PTR(id)); }
  bool askRetry(const std::string& text) override { return messageBox(window_, text, kRetryBox) == IDRETRY; }
  void minimize() override { ShowWindow(window_, SW_MINIMIZE); }
  void toggleMaximize() override { ShowWindow(window_, IsZoomed(window_) ? SW_RESTORE : SW_MAXIMIZE); }
  // Posted, so the caller finishes before WM_CLOSE is handled.
  void close() override { PostMessageW(window_, WM_CLOSE, 0, 0); }
  void beginDrag() override {
    // Mouse capture has to be released, or the move loop would not get the pointer.
    ReleaseCapture();
    // 0xF010 + 2 = 0xF012, the command a press on the caption leads to; it starts the system's
    // move loop although no caption is visible.
    PostMessageW(window_, WM_SYSCOMMAND, SC_MOVE + HTCAPTION, 0);
  }
  bool removeCaption() override {
    LONG_PTR style = GetWindowLongPtrW(window_, GWL_STYLE);
    if (style == 0) return false;
    // The call returns the previous style, known to be non-zero from the check above, so 0 means
    // failure. Of the bits 0x00CF0000, 0x000F0000 remain: sizing border, system menu and both
    // buttons.
    if (SetWindowLongPtrW(window_, GWL_STYLE, style & ~kCaption) == 0) return false;
    // Must be set before SetWindowPos(): that call triggers WM_NCCALCSIZE, and handle() adjusts
    // the client area only when this is true.
    customFrame_ = true;
    darkFrame();
    SetWindowPos(window_, nullptr, 0, 0, 0, 0, kFrameChanged);
    return true;
  }
  void runScript(const std::string& script) override { web_->executeScript(script); }
  void addScript(const std::string& script) override { web_->addScript(script); }
  // Sends WM_DESTROY, whose quit message ends the loop in run().
  void destroy() override { DestroyWindow(window_); }

  // fullscreenOps
  bool save() override {
    HMONITOR m = MonitorFromWindow(window_, MONITOR_DEFAULTTONEAREST);
    monitor_ = MONITORINFO{};
    // Windows rejects the structure unless its size is filled in; the same goes for
    // placement_.length.
    monitor_.cbSize = sizeof monitor_;  // 40
    if (!GetMonitorInfoW(m, &monitor_)) return false;
    placement_ = WINDOWPLACEMENT{};
    placement_.length = sizeof placement_;  // 44
    // Holds the normal rectangle together with the maximized or minimized state, so restore() can
    // bring back either.
    if (!GetWindowPlacement(window_, &placement_)) return false;
    // Read from the live window, so a caption removed earlier stays removed after fullscreen.
    style_ = GetWindowLongPtrW(window_, GWL_STYLE);
    return true;
  }
  // Works from the style and monitor that save() stored, so save() has to succeed first.
  bool cover() override {
    SetWindowLongPtrW(window_, GWL_STYLE, style_ & ~kOverlapped);
    // The whole monitor, taskbar area included. An edge pair of 1920 and 4480 gives a width of
    // 2560.
    const RECT& r = monitor_.rcMonitor;
    return SetWindowPos(window_, HWND_TOP, r.left, r.top, r.right - r.left, r.bottom - r.top, kCover) != 0;
  }
  void restore() override {
    // The style comes back first, then the placement. The last call makes Windows redo the frame,
    // which a style change alone does not.
    SetWindowLongPtrW(window_, GWL_STYLE, style_);
    SetWindowPlacement(window_, &placement_);
    SetWindowPos(window_, nullptr, 0, 0, 0, 0, kFrameChanged);
  }

  // bridgeHost
  std::string source() override { return web_->source(); }
  void postJSON(const std::string& json) override { web_->postJSON(json); }
  std::shared_ptr<sharedBuffer> createBuffer(size_t size, uint32_t& code) override {
    void* object = nullptr;
    uint8_t* memory = nullptr;
    HRESULT hr = web_->createSharedBuffer(size, object, memory);
    // The code is written only on failure, with the HRESULT's bits unchanged; the null result
    // marks the failure.
    if (FAILED(hr)) {
      code = uint32_t(hr);
      return nullptr;
    }
    return std::make_shared<comBuffer>(*web_, object, memory, size);
  }
  uint8_t* memory(sharedBuffer& b) override { return static_cast<comBuffer&>(b).memory(); }
  uint32_t deliver(const std::shared_ptr<sharedBuffer>& b, const std::string& additionalData) override {
    // The page gets the shared memory itself, so unlike the GTK shell no pixels pass through
    // postJSON(). A result of 0 is S_OK.
    return uint32_t(web_->postSharedBuffer(static_cast<comBuffer&>(*b).object(), additionalData));
  }
  // Gives the COM reference back at once, even while others still hold the shared_ptr.
  void release(const std::shared_ptr<sharedBuffer>& b) override { static_cast<comBuffer&>(*b).drop(); }
  // Posting works from any thread, and handle() then dispatches on the window's thread. False
  // means the notice was not queued.
  bool notify() override { return PostMessageW(window_, kCaptureNotice, 0, 0) != 0; }
  std::vector<captureTarget> listTargets() override { return listWindowsCaptureTargets(window_); }

 private:
  static LRESULT CALLBACK proc(HWND w, UINT msg, WPARAM wp, LPARAM lp);
  LRESULT handle(UINT msg, WPARAM wp, LPARAM lp);
  void darkFrame();
  void customFrameSize(NCCALCSIZE_PARAMS* p, WPARAM wp, LPARAM lp);

  std::string url_;
  OpenWindowOptions options_;
  // A reference, so the setup has to live as long as the shell.
  const windowSetup& setup_;
  // Set by proc() during creation.
  HWND window_ = nullptr;
  std::unique_ptr<webHost> web_;
  bool webViewReady_ = false;   // until set, WM_CLOSE ends the process and nothing is forwarded
  bool customFrame_ = false;    // the caption is gone; never cleared
  std::unique_ptr<windowCore> core_;
  MONITORINFO monitor_{};       // the monitor being covered
  WINDOWPLACEMENT placement_{}; // placement and style before fullscreen
  LONG_PTR style_ = 0;
};

LRESULT CALLBACK winShell::proc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_NCCREATE) {
    auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
    // WM_NCCREATE brings the pointer given to CreateWindowExW(). It is kept with the window so
    // that later messages find their shell.
    SetWindowLongPtrW(w, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
    // Set here because handle() uses window_ for messages that arrive before CreateWindowExW()
    // returns.
    static_cast<winShell*>(cs->lpCreateParams)->window_ = w;
  }
  auto* shell = reinterpret_cast<winShell*>(GetWindowLongPtrW(w, GWLP_USERDATA));
  // A few messages, such as WM_GETMINMAXINFO, come before WM_NCCREATE and get the default
  // treatment.
  if (!shell) return DefWindowProcW(w, msg, wp, lp);
  return shell->handle(msg, wp, lp);
}

// A case that breaks still gets the system's default handling; one that returns 0 is finished.
LRESULT winShell::handle(UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    case WM_MOVE:
      if (webViewReady_) web_->parentMoved();
      break;
    case WM_SIZE:
      if (webViewReady_) web_->fitTo(window_);
      break;
    case WM_ACTIVATE:
      // The low word tells whether the window becomes active. The focus is passed on so that keys
      // reach the page.
      if (webViewReady_ && LOWORD(wp) != WA_INACTIVE) web_->focus();
      break;
    case WM_CLOSE:
      if (!webViewReady_) ExitProcess(0);
      break;
    case WM_NCCALCSIZE:
      // Only a non-zero wp means that lp points to NCCALCSIZE_PARAMS; otherwise it is a bare
      // rectangle and is left to the default.
      if (customFrame_ && wp && lp) {
        customFrameSize(reinterpret_cast<NCCALCSIZE_PARAMS*>(lp), wp, lp);
        return 0;
      }
      break;
    case WM_TIMER:
      // Timer ids other than these two go to the default handling, as do ticks that arrive before
      // the core has started.
      if ((wp == UINT_PTR(kLoadTimer) || wp == UINT_PTR(kUpdateTimer)) && core_ && core_->started()) {
        core_->logic().timer(int(wp));
        return 0;
      }
      break;
    case kCaptureNotice:
      // A notice without a core or bridge is dropped, yet still counts as handled.
      if (core_ && core_->bridge()) core_->bridge()->dispatch();
      return 0;
  }
  return DefWindowProcW(window_, msg, wp, lp);
}

// The client area reaches the window's top edge: no caption and no top border show. A
// maximized window stays below the monitor's work-area top.
void winShell::customFrameSize(NCCALCSIZE_PARAMS* p, WPARAM wp, LPARAM lp) {
  // On entry the rectangle is the proposed window; the default handler overwrites it with the
  // client area, so the top is saved first.
  LONG top = p->rgrc[0].top;
  DefWindowProcW(window_, WM_NCCALCSIZE, wp, lp);
  if (!IsZoomed(window_)) {
    // Only the top is put back; the other sides keep the border the system reserved. With a window
    // top of 100 and a default client top of 108, the result is 100.
    p->rgrc[0].top = top;
    return;
  }
  MONITORINFO mi{};
  mi.cbSize = sizeof mi;
  // A maximized window hangs over the screen edge: a top of -8 with a work area starting at 0
  // gives 0. If the monitor cannot be read, the default top stays.
  if (GetMonitorInfoW(MonitorFromWindow(window_, MONITOR_DEFAULTTONEAREST), &mi))
    p->rgrc[0].top = top > mi.rcWork.top ? top : mi.rcWork.top;
}

// A dark frame without the system's border line, when this Windows offers it.
void winShell::darkFrame() {
  // Looked up at run time; if the library or function is missing, the ordinary frame stays.
  HMODULE dwm = LoadLibraryW(L"dwmapi.dll");
  if (!dwm) return;
  using setFn = HRESULT(WINAPI*)(HWND, DWORD, LPCVOID, DWORD);
  auto set = reinterpret_cast<setFn>(reinterpret_cast<void*>(GetProcAddress(dwm, "DwmSetWindowAttribute")));
  if (set) {
    // The results of both calls are ignored, so a Windows that does not know an attribute simply
    // keeps its usual look.
    DWORD on = 1, none = kColorNone;
    set(window_, kDarkMode, &on, sizeof on);
    set(window_, kBorderColor, &none, sizeof none);
  }
}

// Shows the text in a box without an owner and returns the same text as the status.
base::Status fail(const char* text) {
  messageBox(nullptr, text, kErrorBox);
  return base::Status::Error(text);
}

// Checks the runtime and profile folder before creating a window, embeds the web view, wires up
// the core and then pumps messages until the window is destroyed.
base::Status winShell::run() {
  std::string version;
  // A missing check function, a failed check and an empty version all count as no runtime.
  if (!setup_.runtimeVersion || !setup_.runtimeVersion(version).ok() || version.empty()) return fail(kNoRuntime);

  PWSTR roaming = nullptr;
  if (FAILED(SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &roaming)) || !roaming) {
    // The path may have been allocated even when the call failed.
    if (roaming) CoTaskMemFree(roaming);
    return fail(kNoProfile);
  }
  std::wstring folder = std::wstring(roaming) + L"\\Tarvelo\\WebView2";
  // The path has been copied into folder by now.
  CoTaskMemFree(roaming);
  web_ = setup_.makeHost(folder);

  HMODULE instance = nullptr;
  if (!GetModuleHandleExW(0, nullptr, &instance)) return fail(kNoModule);

  WNDCLASSW wc{};
  wc.style = 0;
  wc.lpfnWndProc = proc;
  wc.hInstance = instance;
  wc.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(1));
  wc.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
  // Window classes take a system colour as its index plus one in place of a brush.
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  wc.lpszClassName = kWindowClass;
  // Registered once per call: a class left from an earlier window of this process is reused.
  if (!RegisterClassW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) return fail(kNoClass);

  // The last argument reaches proc() in WM_NCCREATE, which fills window_; the check below reads
  // that instead of the return value. WS_CLIPCHILDREN keeps the window from painting over the web
  // view.
  CreateWindowExW(0, kWindowClass, base::widen(kTitleStarting).c_str(), WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN,
                  CW_USEDEFAULT, CW_USEDEFAULT, 1100, 720, nullptr, nullptr, instance, this);
  if (!window_) return fail(kNoWindow);
  ShowWindow(window_, SW_SHOW);
  UpdateWindow(window_);

  if (auto st = web_->embed(window_); !st.ok()) {
    DestroyWindow(window_);
    // The quit message that WM_DESTROY posted belongs to this window only.
    MSG m;
    // Left in the queue, it would close the error box in fail() at once and end the message loop
    // of a later window.
    PeekMessageW(&m, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE);
    return fail(kNoWebView);
  }

  // From here on, moves, sizes and focus are passed to the web view.
  webViewReady_ = true;
  windowStart start;
  start.url = url_;
  start.publicInstance = setup_.publicInstance;
  start.brandPicture = options_.brandPicture;
  // Otherwise capture stays unset and the core starts without it.
  if (web_->captureCapable()) start.capture = runNativeCapture;
  core_ = std::make_unique<windowCore>(*this, *this, *this, std::move(start));
  web_->onNavigationCompleted([this] {
    // Events that arrive before core_->start() are ignored, here and in the message handler.
    if (core_->started()) core_->logic().navigationCompleted();
  });
  web_->onMessage([this](const std::string& text) {
    if (core_->started()) core_->logic().pageMessage(text);
  });
  // Size messages before webViewReady_ were not forwarded, so the view is fitted once by hand
  // before it is shown.
  web_->fitTo(window_);
  web_->show();
  web_->disableMenusAndDevTools();
  core_->start();
  web_->focus();

  MSG msg;
  for (;;) {
    BOOL got = GetMessageW(&msg, nullptr, 0, 0);
    // 0 is WM_QUIT and -1 an error; both end the loop, since msg holds nothing to dispatch.
    if (got == 0 || got == -1) break;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }

  core_->end();
  return base::Status::OK();
}

}  // namespace

// The shell keeps a reference to setup and is never deleted, so setup must live until the process
// ends.
base::Status openWindowWith(const std::string& url, const OpenWindowOptions& options, const windowSetup& setup) {
  if (options.skipUpdateOnce) setSkipUpdateOnce(true);
  // A console made only for this process (a start from the Start menu) goes away.
  DWORD list[2];
  // The call returns how many processes share the console, even beyond the two slots. 1 means this
  // process alone; started from a terminal the shell counts too, so the console stays.
  if (GetConsoleWindow() && GetConsoleProcessList(list, 2) == 1) FreeConsole();
  // WebView2 needs a single-threaded apartment whose thread pumps messages.
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  // A capture run may still be ending on its thread when the window is gone: the shell stays
  // for the rest of the process.
  auto* shell = new winShell(url, options, setup);
  return shell->run();
}

base::Status openWindowAs(const std::string& url, const OpenWindowOptions& options, const std::string& publicInstance,
                          bool) {
  // Static, because the shell goes on referring to it after this function returns. A further call
  // changes the same object. The mock-device flag has no effect here.
  static windowSetup setup;
  setup.publicInstance = publicInstance;
  setup.runtimeVersion = webview2::runtimeVersion;
  setup.makeHost = [](const std::wstring& folder) { return std::make_unique<webview2Host>(folder); };
  return openWindowWith(url, options, setup);
}

base::Status openWindow(const std::string& url, const OpenWindowOptions& options) {
  return openWindowAs(url, options, defaultPublicInstance());
}

}  // namespace desktop
