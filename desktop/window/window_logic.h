#pragma once
// The desktop window's own rules, apart from any platform: the start sequence, the desktop
// token and the page's window commands, titles and their moments, the load watchdog, the
// update phase and the custom frame. The platform layer forwards its events here and does
// what the host asks.
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "desktop/capture/bridge.h"
#include "desktop/update/release.h"
#include "desktop/update/update.h"
#include "desktop/window/fullscreen.h"

namespace desktop {

inline constexpr int kLoadTimer = 1;         // load watchdog
inline constexpr int kLoadTimeoutMs = 15000;
inline constexpr int kUpdateTimer = 2;       // polls the update queue
inline constexpr int kUpdatePollMs = 100;

inline const char kTitleStarting[] = "Tarvelo — Iniciando…";
inline const char kTitleChecking[] = "Tarvelo — Verificando atualização…";
inline const char kTitleConnecting[] = "Tarvelo — Conectando…";
inline const char kTitleFailed[] = "Tarvelo — Falha ao carregar";
inline const char kLoadFailedText[] =
    "A interface do Tarvelo demorou para carregar. Confira a conexão e clique em Tentar novamente.";

// What the window logic asks of the platform window. Everything runs on the window thread.
class windowHost {
 public:
  virtual ~windowHost() = default;
  virtual void setTitle(const std::string& title) = 0;
  virtual void navigate(const std::string& url) = 0;
  virtual void showPage(const std::string& html) = 0;
  // Timers deliver their identifier back through desktopWindow::timer.
  virtual bool startTimer(int id, int milliseconds) = 0;
  virtual void killTimer(int id) = 0;
  // A modal Retry/Cancel error box owned by the window; true for Retry. Events (page
  // messages among them) keep being handled while it is open.
  virtual bool askRetry(const std::string& text) = 0;
  virtual void minimize() = 0;
  virtual void toggleMaximize() = 0;  // restore when maximized, otherwise maximize
  virtual void close() = 0;           // as if the user closed the window
  virtual void beginDrag() = 0;       // the system moves the window with the pointer
  // Takes the system caption away; true when the window's decoration changed.
  virtual bool removeCaption() = 0;
  virtual void runScript(const std::string& script) = 0;
  // Adds a script run at the start of every document the web view shows from now on.
  virtual void addScript(const std::string& script) = 0;
  virtual void destroy() = 0;         // ends the window (and its event loop)
};

// "url?desktop=<release>" for the default public instance with a valid release, else the URL.
std::string startURL(const std::string& url, const std::string& publicInstance, const std::string& release);
// "Tarvelo · <release>" when the release is valid, else "Tarvelo".
std::string loadedTitle(const std::string& release);
// "Tarvelo — Baixando atualização <version>…"
std::string downloadingTitle(const std::string& version);

class desktopWindow {
 public:
  // `host` and `fullscreen` must outlive this object. `token` is the desktop token.
  desktopWindow(windowHost& host, desktopFullscreen& fullscreen, std::string url,
                std::string publicInstance, std::string release, std::string token);

  const std::string& token() const { return token_; }
  const std::string& startURL() const { return startURL_; }
  const std::string& loadedTitle() const { return loadedTitle_; }
  bool pageLoaded() const { return pageLoaded_; }
  bool customFrame() const { return customFrame_; }

  // Texts that are not window commands go here (the capture bridge), when set.
  void setBridge(std::function<void(const std::string&)> receive, std::function<void()> reset);
  // Starts a verified installer; by default launchDesktopInstaller.
  void setInstallerLauncher(std::function<bool(const std::string&)> launch);

  // Clears pageLoaded, shows the connecting title, arms the watchdog and opens the start URL.
  void connect();
  // The update phase: checking title and page, then the queue is polled every 100 ms.
  // When the poll timer cannot start, `cancel` runs and the window connects at once.
  void beginUpdate(std::shared_ptr<updateQueue> queue, const std::function<void()>& cancel);

  // One text posted by the page.
  void pageMessage(const std::string& text);
  void timer(int id);
  void navigationCompleted();
  // The window is going away: the bridge lets go of its targets and session.
  void ending();

 private:
  void watchdog();
  void updatePoll();
  void customFrameOn();

  windowHost& host_;
  desktopFullscreen& fullscreen_;
  std::string url_;            // the URL given to openWindow
  std::string token_;          // prefixes every window command
  std::string startURL_;
  std::string loadedTitle_;
  bool pageLoaded_ = false;    // the page posted the bare token since the last connect
  bool customFrame_ = false;   // the caption is gone; never cleared
  std::shared_ptr<updateQueue> updates_;  // set during the update phase
  std::function<void(const std::string&)> bridgeReceive_;
  std::function<void()> bridgeReset_;
  std::function<bool(const std::string&)> launch_;
};

// What a window is started with.
struct windowStart {
  std::string url;             // the URL given to openWindow
  std::string publicInstance;  // the URL that gets native capture, brand marks and updates
  std::string brandPicture;    // PNG bytes replacing the brand marks; empty: none
  captureRunner capture;       // runs native capture; empty: the web view cannot carry it
  std::string release = buildReleaseVersion();
  // Where the update for `url` is kept, "" for no update (by default desktopUpdateDir),
  // and the check itself (by default checkDesktopUpdate).
  std::function<std::string(const std::string& url)> updateDir;
  std::function<std::shared_ptr<updateQueue>(const std::shared_ptr<base::Context>&, const std::string& dir)> checkUpdate;
};

// The portable part of one open window: its fullscreen state, capture bridge, window logic
// and context (the update check runs under it), made in the order every platform uses.
class windowCore {
 public:
  // The platform window in its three roles; each must outlive this object.
  windowCore(windowHost& host, fullscreenOps& fullscreen, bridgeHost& bridge, windowStart start);
  ~windowCore();

  // Once the web view is ready: the capture bridge and its script (the public instance
  // only, with a capture runner), the window logic with its frame script, the
  // brand script, then the update phase when there is an update folder, else the connection.
  void start();
  // The window is gone: the bridge lets go of its session, the update work ends.
  void end();

  bool started() const { return logic_ != nullptr; }
  // Valid once started.
  desktopWindow& logic() { return *logic_; }
  nativeCaptureBridge* bridge() { return bridge_.get(); }  // null: no native capture
  const std::shared_ptr<base::Context>& context() const { return ctx_; }

 private:
  windowHost& host_;
  bridgeHost& bridgeHost_;
  windowStart start_;
  std::unique_ptr<desktopFullscreen> fullscreen_;
  std::unique_ptr<nativeCaptureBridge> bridge_;
  std::unique_ptr<desktopWindow> logic_;
  std::shared_ptr<base::Context> ctx_ = base::Context::background();
};

}  // namespace desktop
