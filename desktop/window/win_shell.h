#pragma once
// The Win32 desktop window over any web view host: the WebView2 host layer in the product, a
// stand-in in tests (the window itself, its timers, titles, frame and fullscreen run as they
// would with the real web view).
#include <windows.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/status.h"
#include "desktop/window/open_window.h"

namespace desktop {

inline constexpr wchar_t kWindowClass[] = L"TarveloDesktop";
inline constexpr UINT kCaptureNotice = 0x8011;  // WM_APP + 0x11

// The operations the window needs of its web view.
class webHost {
 public:
  virtual ~webHost() = default;
  virtual base::Status embed(HWND window) = 0;
  virtual void navigate(const std::string& url) = 0;
  virtual void navigateToString(const std::string& html) = 0;
  virtual void addScript(const std::string& script) = 0;
  virtual void executeScript(const std::string& script) = 0;
  virtual void onMessage(std::function<void(const std::string&)> f) = 0;
  virtual void onNavigationCompleted(std::function<void()> f) = 0;
  virtual void fitTo(HWND window) = 0;
  virtual void show() = 0;
  virtual void focus() = 0;
  virtual void parentMoved() = 0;
  virtual void disableMenusAndDevTools() = 0;
  // Native capture: false when the runtime lacks the shared-buffer interfaces.
  virtual bool captureCapable() = 0;
  virtual std::string source() = 0;
  virtual HRESULT postJSON(const std::string& json) = 0;
  virtual HRESULT createSharedBuffer(uint64_t size, void*& buffer, uint8_t*& memory) = 0;
  virtual HRESULT postSharedBuffer(void* buffer, const std::string& additionalDataJSON) = 0;
  virtual void releaseBuffer(void* buffer) = 0;
};

struct windowSetup {
  std::string publicInstance;  // the URL that gets native capture, brand marks and updates
  // The installed runtime's version; an error or empty text means none is usable.
  std::function<base::Status(std::string&)> runtimeVersion;
  std::function<std::unique_ptr<webHost>(const std::wstring& userDataFolder)> makeHost;
};

base::Status openWindowWith(const std::string& url, const OpenWindowOptions& options, const windowSetup& setup);

// MessageBoxW with the caption "Tarvelo". When TARVELO_DIALOG_LOG names a file (tests), each
// box is also written there as one line "<flags in hex> <text>" and answered by itself shortly
// after it shows: with TARVELO_DIALOG_ANSWER ("retry", "cancel" or "ok"), else its cancel or
// OK button.
int messageBox(HWND owner, const std::string& text, UINT flags);

}  // namespace desktop
