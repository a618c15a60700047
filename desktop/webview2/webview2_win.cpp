/*
 * Drives the Edge WebView2 runtime through raw COM pointers: calls pick a function out of an
 * object's method table by position, and callbacks are small COM objects wrapped around a
 * std::function. embed() takes its entry point from a loader DLL beside the executable or, when
 * that does not load, from the installed runtime's client library. It then pumps messages while
 * the environment, the controller and the web view arrive through two chained completions. The
 * other methods work on the pointers embed() leaves in the host, and check for null before they
 * call through them.
 */
#include "desktop/webview2/webview2.h"

#include <objbase.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "base/wide_text.h"

namespace desktop::webview2 {
namespace {

// Published interface identifiers.
constexpr GUID kIUnknown = {0x00000000, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
// The next four are the identities our own handler objects answer to in QueryInterface; the last
// two are asked of the runtime's objects to see whether it is new enough for shared buffers.
constexpr GUID kEnvironmentCompleted = {0x4e8a3389, 0xc9d8, 0x4bd2, {0xb6, 0xb5, 0x12, 0x4f, 0xee, 0x6c, 0xc1, 0x4d}};
constexpr GUID kControllerCompleted = {0x6c4819f3, 0xc9b7, 0x4260, {0x81, 0x27, 0xc9, 0xf5, 0xbd, 0xe7, 0xf6, 0x8c}};
constexpr GUID kWebMessageReceived = {0x57213f19, 0x00e6, 0x49fa, {0x8e, 0x07, 0x89, 0x8e, 0xa0, 0x1e, 0xcb, 0xd2}};
constexpr GUID kNavigationCompleted = {0xd33a35bf, 0x1c49, 0x4f98, {0x93, 0xab, 0x00, 0x6e, 0x05, 0x33, 0xfe, 0x1c}};
constexpr GUID kWebView2_17 = {0x702e75d4, 0xfd44, 0x434d, {0x9d, 0x70, 0x1a, 0x68, 0xa6, 0xb1, 0x19, 0x2a}};
constexpr GUID kEnvironment12 = {0xf503db9b, 0x739f, 0x48dd, {0xb1, 0x51, 0xfd, 0xfc, 0xf2, 0x53, 0xf5, 0x4e}};

// Method-table positions.
namespace environment { constexpr int CreateController = 3; }
namespace environment12 { constexpr int CreateSharedBuffer = 24; }
namespace controller {
constexpr int put_IsVisible = 4, put_Bounds = 6, MoveFocus = 12, NotifyParentWindowPositionChanged = 23,
              Close = 24, get_CoreWebView2 = 25;
}
namespace webview {
// Position 116 exists only in the ICoreWebView2_17 table, so it must be used on a pointer queried
// for that interface, never directly on webview_.
constexpr int get_Settings = 3, get_Source = 4, Navigate = 5, NavigateToString = 6, add_NavigationCompleted = 15,
              AddScriptToExecuteOnDocumentCreated = 27, ExecuteScript = 29, PostWebMessageAsJson = 32,
              add_WebMessageReceived = 34, PostSharedBufferToScript = 116;
}
namespace settings { constexpr int put_AreDevToolsEnabled = 12, put_AreDefaultContextMenusEnabled = 14; }
namespace messageArgs { constexpr int TryGetWebMessageAsString = 5; }
namespace sharedBuffer { constexpr int get_Buffer = 4; }

constexpr int kMoveFocusProgrammatic = 0;
// Same layout as the Windows EventRegistrationToken, one 64-bit value, which the add_ methods fill
// in.
struct registrationToken {
  int64_t value;
};
constexpr int kSharedBufferReadOnly = 0;

// Calls the method at `slot` of a raw interface pointer.
template <typename R = HRESULT, typename... A>
R invoke(void* object, int slot, A... args) {
  using fn = R(STDMETHODCALLTYPE*)(void*, A...);
  // The object's first word is the address of its method table, and slot indexes that table. The
  // signature called is deduced from the arguments, so callers must pass exactly the types the COM
  // method takes, such as BOOL(TRUE) and not true; the compiler cannot notice a mismatch.
  return reinterpret_cast<fn>((*static_cast<void***>(object))[slot])(object, args...);
}
// Accepts null, so cleanup paths can release pointers that were never filled.
ULONG release(void* object) { return object ? invoke<ULONG>(object, 2) : 0; }
// On success the pointer in out carries a reference of its own that the caller must release.
HRESULT query(void* object, const GUID& iid, void** out) { return invoke(object, 0, &iid, out); }

// A COM object of our own with one Invoke(first, second) method: the completion and event
// handlers the runtime calls back.
template <typename First>
class handler {
 public:
  using callback = std::function<HRESULT(First, void*)>;
  // The new object starts with one reference, which belongs to the caller: pass the handler to the
  // runtime, then release it. It must live on the heap because the last release deletes it.
  static handler* make(const GUID& iid, callback f) { return new handler(iid, std::move(f)); }

 private:
  // The runtime calls these by position, so the order is fixed: the three IUnknown methods, then
  // Invoke.
  struct table {
    HRESULT(STDMETHODCALLTYPE* QueryInterface)(handler*, const GUID*, void**);
    ULONG(STDMETHODCALLTYPE* AddRef)(handler*);
    ULONG(STDMETHODCALLTYPE* Release)(handler*);
    HRESULT(STDMETHODCALLTYPE* Invoke)(handler*, First, void*);
  };
  handler(const GUID& iid, callback f) : table_(&kTable), iid_(iid), f_(std::move(f)) {}

  static HRESULT STDMETHODCALLTYPE queryInterface(handler* self, const GUID* iid, void** out) {
    if (!out) return E_POINTER;
    if (IsEqualGUID(*iid, kIUnknown) || IsEqualGUID(*iid, self->iid_)) {
      *out = self;
      // A pointer handed out through QueryInterface counts as a new reference.
      addRef(self);
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  static ULONG STDMETHODCALLTYPE addRef(handler* self) { return ++self->refs_; }
  static ULONG STDMETHODCALLTYPE releaseRef(handler* self) {
    // The count is kept in a local because self must not be read after the delete.
    ULONG n = --self->refs_;
    if (n == 0) delete self;
    return n;
  }
  // Both arguments are only lent for the duration of the call; a callback that wants to keep an
  // interface must AddRef it.
  static HRESULT STDMETHODCALLTYPE call(handler* self, First a, void* b) { return self->f_(a, b); }

  static constexpr table kTable = {queryInterface, addRef, releaseRef, call};
  const table* table_;  // must be the first member: the object's first word is its table
  GUID iid_;
  std::atomic<ULONG> refs_{1};
  callback f_;
};

// For example, "WebView2" with E_FAIL gives "WebView2 (0x80004005)".
std::string hresultText(const char* what, HRESULT hr) {
  char buf[160];
  std::snprintf(buf, sizeof buf, "%s (0x%08x)", what, unsigned(hr));
  return buf;
}

// The two entry points of a loader (WebView2Loader.dll) or of the runtime's client library.
using createFn = HRESULT(STDAPICALLTYPE*)(PCWSTR browserFolder, PCWSTR userDataFolder, void* options, void* handler);
using versionFn = HRESULT(STDAPICALLTYPE*)(PCWSTR browserFolder, LPWSTR* version);
using createInternalFn = HRESULT(STDAPICALLTYPE*)(bool checkRunningInstance, int runtimeType, PCWSTR userDataFolder,
                                                  void* options, void* handler);

std::wstring exeFolder() {
  wchar_t buf[MAX_PATH * 4];
  DWORD n = GetModuleFileNameW(nullptr, buf, DWORD(std::size(buf)));
  if (n == 0 || n >= std::size(buf)) return L"";
  std::wstring p(buf, n);
  return p.substr(0, p.find_last_of(L"\\/") + 1);
}

// Loads by full path, so the DLL search order plays no part, and the flag makes the DLL's own
// dependencies resolve from its folder. The module is not freed, which keeps the function pointers
// taken from it valid.
HMODULE besideLoader() {
  std::wstring folder = exeFolder();
  if (folder.empty()) return nullptr;
  return LoadLibraryExW((folder + L"WebView2Loader.dll").c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

// An installed Evergreen runtime: its version and the client library that creates environments.
struct installedRuntime {
  std::wstring version;
  std::wstring clientLibrary;
};

// Gives empty text for a missing key or value, a value of another type or one too long for the
// buffer, so callers need just one test.
std::wstring regString(HKEY root, const wchar_t* key, const wchar_t* name, REGSAM view) {
  HKEY k;
  if (RegOpenKeyExW(root, key, 0, KEY_QUERY_VALUE | view, &k) != ERROR_SUCCESS) return L"";
  wchar_t buf[1024];
  // Registry strings may be stored without a terminator, so room for one is held back. The size
  // returns in bytes: six bytes for "1.0" put the zero at index 3.
  DWORD type = 0, size = sizeof buf - sizeof(wchar_t);
  std::wstring out;
  if (RegQueryValueExW(k, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size) == ERROR_SUCCESS &&
      (type == REG_SZ || type == REG_EXPAND_SZ)) {
    buf[size / sizeof(wchar_t)] = 0;
    out = buf;
  }
  RegCloseKey(k);
  return out;
}

// When the buffer is too small the call returns the size needed, so a count at or above the buffer
// size means that nothing usable was written.
std::wstring envFolder(const wchar_t* name) {
  wchar_t buf[MAX_PATH * 2];
  DWORD n = GetEnvironmentVariableW(name, buf, DWORD(std::size(buf)));
  return n && n < std::size(buf) ? std::wstring(buf, n) : L"";
}

// The first place that passes all checks wins, so a per-machine runtime is preferred to a per-user
// one.
bool findInstalled(installedRuntime& out) {
  static const wchar_t kClient[] =
      L"SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
  struct place {
    HKEY root;
    REGSAM view;
    std::wstring defaultFolder;  // when the key names no location
  };
  const place places[] = {
      {HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY, envFolder(L"ProgramFiles(x86)") + L"\\Microsoft\\EdgeWebView\\Application"},
      {HKEY_LOCAL_MACHINE, KEY_WOW64_64KEY, envFolder(L"ProgramFiles") + L"\\Microsoft\\EdgeWebView\\Application"},
      {HKEY_CURRENT_USER, 0, envFolder(L"LOCALAPPDATA") + L"\\Microsoft\\EdgeWebView\\Application"},
  };
  for (const auto& p : places) {
    std::wstring version = regString(p.root, kClient, L"pv", p.view);
    // An empty or all-zero version means that no runtime is registered here.
    if (version.empty() || version == L"0.0.0.0") continue;
    std::wstring folder = regString(p.root, kClient, L"location", p.view);
    if (folder.empty()) folder = p.defaultFolder;
    std::wstring library = folder + L"\\" + version + L"\\EBWebView\\x64\\EmbeddedBrowserWebView.dll";
    // The registry can name a runtime whose files are absent, so the library must exist on disk
    // before this place is accepted; otherwise the search goes on.
    if (GetFileAttributesW(library.c_str()) == INVALID_FILE_ATTRIBUTES) continue;
    out = {version, library};
    return true;
  }
  return false;
}

}  // namespace

// Asks the loader beside the executable first. Its answer is final, even when it is an error; the
// registry is searched only if the DLL or its export is not there.
base::Status runtimeVersion(std::string& version) {
  version.clear();
  if (HMODULE loader = besideLoader()) {
    auto get = reinterpret_cast<versionFn>(
        reinterpret_cast<void*>(GetProcAddress(loader, "GetAvailableCoreWebView2BrowserVersionString")));
    if (get) {
      LPWSTR text = nullptr;
      HRESULT hr = get(nullptr, &text);
      // The text belongs to us and is freed before the result is examined, so the error return
      // does not leak it.
      if (text) {
        version = base::narrow(text);
        CoTaskMemFree(text);
      }
      if (FAILED(hr)) return base::Status::Error(hresultText("WebView2", hr));
      return version.empty() ? base::Status::Error("WebView2 runtime not found") : base::Status::OK();
    }
  }
  installedRuntime rt;
  if (!findInstalled(rt)) return base::Status::Error("WebView2 runtime not found");
  version = base::narrow(rt.version);
  return base::Status::OK();
}

host::host(std::wstring userDataFolder) : userDataFolder_(std::move(userDataFolder)) {}

host::~host() {
  // The event handlers capture this host, so the controller is closed first, which stops their
  // calls, and only then are the references dropped.
  if (controller_) invoke(controller_, controller::Close);
  release(webview_);
  release(controller_);
  release(environment_);
}

base::Status host::embed(HWND window) {
  // What the completions report. They can still run after embed() has given up (the message
  // loop ended first), so they share this on the heap, and once it is abandoned they take
  // nothing and leave the host alone.
  struct progress {
    enum { pending, succeeded, failed } state = pending;
    std::string failure;
    bool abandoned = false;
    void fail(const char* what, HRESULT hr) {
      failure = hresultText(what, hr);
      state = failed;
    }
  };
  auto p = std::make_shared<progress>();

  // Second completion of the chain. It captures p by value, so the shared progress outlives
  // embed() for as long as the runtime holds the handler.
  auto* onController = handler<HRESULT>::make(kControllerCompleted, [this, p](HRESULT hr, void* created) -> HRESULT {
    // This test must come before any use of this: after abandonment the host may already be
    // destroyed.
    if (p->abandoned) return S_OK;
    if (FAILED(hr) || !created) {
      p->fail("CreateCoreWebView2Controller", FAILED(hr) ? hr : E_POINTER);
      return S_OK;
    }
    invoke<ULONG>(created, 1);  // AddRef: ours now
    controller_ = created;
    // A COM getter returns a pointer that already carries a reference, so there is no AddRef here,
    // unlike for the two created objects, which are only lent to the completion.
    HRESULT got = invoke(controller_, controller::get_CoreWebView2, &webview_);
    if (FAILED(got) || !webview_) {
      p->fail("get_CoreWebView2", FAILED(got) ? got : E_POINTER);
      return S_OK;
    }
    p->state = progress::succeeded;
    return S_OK;
  });
  // First completion of the chain: it stores the environment and asks for the controller. The raw
  // onController pointer is valid here because embed() keeps its reference until the loop is over,
  // and later calls stop at the abandoned test.
  auto* onEnvironment =
      handler<HRESULT>::make(kEnvironmentCompleted, [this, p, window, onController](HRESULT hr, void* env) -> HRESULT {
        if (p->abandoned) return S_OK;
        if (FAILED(hr) || !env) {
          p->fail("CreateCoreWebView2Environment", FAILED(hr) ? hr : E_POINTER);
          return S_OK;
        }
        invoke<ULONG>(env, 1);
        environment_ = env;
        HRESULT started = invoke(environment_, environment::CreateController, window, onController);
        // If the request is refused at once, its completion cannot be relied on to come, so the
        // failure is recorded here to end the loop.
        if (FAILED(started)) p->fail("CreateCoreWebView2Controller", started);
        return S_OK;
      });
  // Starts as a failure, so a DLL or export that cannot be found ends in the error report below
  // without a separate branch.
  HRESULT hr = E_FAIL;
  if (HMODULE loader = besideLoader()) {
    auto create = reinterpret_cast<createFn>(
        reinterpret_cast<void*>(GetProcAddress(loader, "CreateCoreWebView2EnvironmentWithOptions")));
    if (create) hr = create(nullptr, userDataFolder_.c_str(), nullptr, onEnvironment);
  } else {
    installedRuntime rt;
    HMODULE client = findInstalled(rt) ? LoadLibraryExW(rt.clientLibrary.c_str(), nullptr,
                                                        LOAD_WITH_ALTERED_SEARCH_PATH)
                                       : nullptr;
    auto create = client ? reinterpret_cast<createInternalFn>(reinterpret_cast<void*>(
                               GetProcAddress(client, "CreateWebViewEnvironmentWithOptionsInternal")))
                         : nullptr;
    // The client library's own entry: check for a running instance, the installed runtime (0).
    if (create) hr = create(true, 0, userDataFolder_.c_str(), nullptr, onEnvironment);
  }
  // Recording the failure also changes the state, so the loop below is not entered to wait for a
  // completion.
  if (FAILED(hr)) p->fail("CreateCoreWebView2EnvironmentWithOptions", hr);

  // The completions arrive as window messages of this thread.
  MSG msg;
  // A completion runs inside DispatchMessageW and changes the state, which is tested before
  // blocking for another message.
  while (p->state == progress::pending) {
    BOOL got = GetMessageW(&msg, nullptr, 0, 0);
    if (got == 0) {
      // GetMessageW has taken WM_QUIT off the queue; it is posted again with its exit code so that
      // the caller's own message loop ends too.
      PostQuitMessage(int(msg.wParam));
      if (p->state == progress::pending) p->fail("message loop ended", E_ABORT);
      break;
    }
    if (got < 0) {
      p->fail("GetMessageW", HRESULT_FROM_WIN32(GetLastError()));
      break;
    }
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  // Set before anything is released, so a completion that still arrives finds the flag and touches
  // neither the host nor its pointers.
  if (p->state != progress::succeeded) p->abandoned = true;
  // Drops the references from make(); the runtime holds its own while it still needs the handlers.
  release(onEnvironment);
  release(onController);
  if (p->state != progress::succeeded) {
    // Left-over handlers keep their own references; what was made so far goes.
    release(webview_);
    webview_ = nullptr;
    // A controller can exist even though embed() failed, when get_CoreWebView2 gave no web view.
    // The environment stays in its member until the destructor.
    if (controller_) invoke(controller_, controller::Close);
    release(controller_);
    controller_ = nullptr;
    return base::Status::Error(p->failure);
  }

  // Both registrations write to this token and it is not kept, since the handlers are not removed
  // one by one.
  registrationToken token{};
  auto* message = handler<void*>::make(kWebMessageReceived, [this](void*, void* args) -> HRESULT {
    LPWSTR text = nullptr;
    if (args && SUCCEEDED(invoke(args, messageArgs::TryGetWebMessageAsString, &text)) && text) {
      // The text is copied and freed before the callback runs, so nothing leaks whatever the
      // callback does.
      std::string s = base::narrow(text);
      CoTaskMemFree(text);
      if (onMessage_) onMessage_(s);
    } else if (text) {
      CoTaskMemFree(text);
    }
    return S_OK;
  });
  invoke(webview_, webview::add_WebMessageReceived, message, &token);
  release(message);
  // The arguments are not examined, so the callback also runs for navigations that ended in an
  // error.
  auto* navigated = handler<void*>::make(kNavigationCompleted, [this](void*, void*) -> HRESULT {
    if (onNavigationCompleted_) onNavigationCompleted_();
    return S_OK;
  });
  invoke(webview_, webview::add_NavigationCompleted, navigated, &token);
  release(navigated);
  // Carries out a focus() request made before the controller existed.
  if (focusWanted_) focus();
  return base::Status::OK();
}

void host::navigate(const std::string& url) {
  // The temporary wide string lives until the end of the whole expression, so its pointer is valid
  // throughout the call.
  if (webview_) invoke(webview_, webview::Navigate, base::widen(url).c_str());
}

void host::navigateToString(const std::string& html) {
  if (webview_) invoke(webview_, webview::NavigateToString, base::widen(html).c_str());
}

void host::addScript(const std::string& script) {
  // The null is the completion handler: the script's identifier is not collected, so the script
  // cannot be removed later.
  if (webview_) invoke(webview_, webview::AddScriptToExecuteOnDocumentCreated, base::widen(script).c_str(), nullptr);
}

void host::executeScript(const std::string& script) {
  if (webview_) invoke(webview_, webview::ExecuteScript, base::widen(script).c_str(), nullptr);
}

// Both callbacks are read from their members at each event, so they can be set before or after
// embed(); a new one replaces the old.
void host::onMessage(std::function<void(const std::string&)> f) { onMessage_ = std::move(f); }
void host::onNavigationCompleted(std::function<void()> f) { onNavigationCompleted_ = std::move(f); }

void host::fitTo(HWND window) {
  // A client rectangle starts at 0,0, so an 800 by 600 client area gives {0, 0, 800, 600}. The
  // RECT is passed by value, as put_Bounds expects.
  RECT r;
  if (controller_ && GetClientRect(window, &r)) invoke(controller_, controller::put_Bounds, r);
}

void host::show() {
  if (controller_) invoke(controller_, controller::put_IsVisible, BOOL(TRUE));
}

void host::focus() {
  if (!controller_) {
    focusWanted_ = true;
    return;
  }
  focusWanted_ = false;
  invoke(controller_, controller::MoveFocus, kMoveFocusProgrammatic);
}

void host::parentMoved() {
  if (controller_) invoke(controller_, controller::NotifyParentWindowPositionChanged);
}

void host::disableMenusAndDevTools() {
  void* s = nullptr;
  // The settings object comes with a reference, which is released once both switches are set.
  if (!webview_ || FAILED(invoke(webview_, webview::get_Settings, &s)) || !s) return;
  invoke(s, settings::put_AreDefaultContextMenusEnabled, BOOL(FALSE));
  invoke(s, settings::put_AreDevToolsEnabled, BOOL(FALSE));
  release(s);
}

bool host::captureCapable() {
  if (!webview_ || !environment_) return false;
  void* a = nullptr;
  void* b = nullptr;
  // Evaluation stops at the first interface that is not there, leaving the later pointer null,
  // which release() accepts.
  bool ok = SUCCEEDED(query(webview_, kWebView2_17, &a)) && a && SUCCEEDED(query(environment_, kEnvironment12, &b)) && b;
  release(a);
  release(b);
  return ok;
}

std::string host::source() {
  LPWSTR text = nullptr;
  if (!webview_ || FAILED(invoke(webview_, webview::get_Source, &text)) || !text) return "";
  std::string s = base::narrow(text);
  CoTaskMemFree(text);
  return s;
}

HRESULT host::postJSON(const std::string& json) {
  if (!webview_) return E_POINTER;
  return invoke(webview_, webview::PostWebMessageAsJson, base::widen(json).c_str());
}

// On success the caller owns buffer and must give it to releaseBuffer(). S_OK alone does not prove
// that the memory is usable: memory is null when its address could not be had, so check both.
HRESULT host::createSharedBuffer(uint64_t size, void*& buffer, uint8_t*& memory) {
  buffer = nullptr;
  memory = nullptr;
  void* env12 = nullptr;
  HRESULT hr = environment_ ? query(environment_, kEnvironment12, &env12) : E_POINTER;
  if (FAILED(hr)) return hr;
  hr = invoke(env12, environment12::CreateSharedBuffer, size, &buffer);
  release(env12);
  if (FAILED(hr)) return hr;
  BYTE* bytes = nullptr;
  if (FAILED(invoke(buffer, sharedBuffer::get_Buffer, &bytes)) || !bytes) return S_OK;  // memory stays null
  memory = bytes;
  return S_OK;
}

// An older runtime fails the query, and that error is returned. The page gets read-only access,
// and the caller keeps its own reference to buffer.
HRESULT host::postSharedBuffer(void* buffer, const std::string& additionalDataJSON) {
  void* wv17 = nullptr;
  HRESULT hr = webview_ ? query(webview_, kWebView2_17, &wv17) : E_POINTER;
  if (FAILED(hr)) return hr;
  hr = invoke(wv17, webview::PostSharedBufferToScript, buffer, kSharedBufferReadOnly,
              base::widen(additionalDataJSON).c_str());
  release(wv17);
  return hr;
}

void host::releaseBuffer(void* buffer) { release(buffer); }

}  // namespace desktop::webview2
