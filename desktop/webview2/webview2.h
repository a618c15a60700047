#pragma once
// The WebView2 host layer: finds the installed Edge WebView2 runtime and its loader, creates the
// environment and the controller for a window and wraps the few COM members the desktop shell
// uses. No SDK header or import library: the interfaces are reached through their published
// IIDs and method-table positions (IUnknown's three methods are positions 0 to 2).
//
// Runtime discovery, in order:
//   1. WebView2Loader.dll beside the executable (its two exported functions);
//   2. the installed Evergreen runtime: its version ("pv") and folder under the EdgeUpdate client
//      key {F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}, per-machine (HKLM, also the 32-bit view) and
//      per-user (HKCU), whose client library EBWebView\x64\EmbeddedBrowserWebView.dll creates the
//      environment.
// Everything runs on the window thread, a single-threaded COM apartment.
#include <windows.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/status.h"

namespace desktop::webview2 {

// The installed runtime's version; an error (or empty text) when no usable runtime is found.
base::Status runtimeVersion(std::string& version);

// One embedded web view.
class host {
 public:
  explicit host(std::wstring userDataFolder);
  ~host();

  // Creates the environment and the controller for `window`; returns once both and the
  // ICoreWebView2 exist or creation failed, pumping the thread's messages meanwhile.
  base::Status embed(HWND window);
  bool ready() const { return webview_ != nullptr; }

  void navigate(const std::string& url);
  void navigateToString(const std::string& html);
  void addScript(const std::string& script);      // runs at every document's creation
  void executeScript(const std::string& script);
  // Texts posted by the page (TryGetWebMessageAsString); non-text messages are dropped.
  void onMessage(std::function<void(const std::string&)> f);
  void onNavigationCompleted(std::function<void()> f);
  void fitTo(HWND window);                        // bounds = the window's client area
  void show();
  void focus();                                   // remembered until a controller exists
  void parentMoved();
  void disableMenusAndDevTools();                 // left at the runtime's defaults on failure

  // For native capture (ICoreWebView2_17 and ICoreWebView2Environment12); null when the
  // runtime is too old.
  bool captureCapable();
  std::string source();                           // the top-level URL, empty on failure
  HRESULT postJSON(const std::string& json);
  // A shared buffer of `size` bytes: its COM pointer and memory.
  HRESULT createSharedBuffer(uint64_t size, void*& buffer, uint8_t*& memory);
  HRESULT postSharedBuffer(void* buffer, const std::string& additionalDataJSON);
  static void releaseBuffer(void* buffer);

  void* environment() const { return environment_; }
  void* controller() const { return controller_; }

  host(const host&) = delete;
  host& operator=(const host&) = delete;

 private:
  std::wstring userDataFolder_;
  void* environment_ = nullptr;   // ICoreWebView2Environment
  void* controller_ = nullptr;    // ICoreWebView2Controller
  void* webview_ = nullptr;       // ICoreWebView2
  bool focusWanted_ = false;
  std::function<void(const std::string&)> onMessage_;
  std::function<void()> onNavigationCompleted_;
};

}  // namespace desktop::webview2
