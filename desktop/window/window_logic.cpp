/*
 * Drives a desktop window from start to end without platform code. windowCore::start adds the page
 * scripts, creates the desktopWindow and then either connects or begins the update phase, which
 * itself ends in a connection or a launched installer. From there page texts, timer ticks and
 * navigation events steer titles, fullscreen, the frame and the capture bridge. windowCore::end
 * must run the logic's reset while the bridge still exists.
 */
#include "desktop/window/window_logic.h"

#include "base/random.h"
#include "desktop/update/release.h"
#include "desktop/window/scripts.h"

namespace desktop {

std::string startURL(const std::string& url, const std::string& publicInstance, const std::string& release) {
  // The match is exact: a URL that differs by a trailing slash opens unchanged.
  if (url == publicInstance && releaseVersion(release).valid) return url + "?desktop=" + release;
  return url;
}

std::string loadedTitle(const std::string& release) {
  if (releaseVersion(release).valid) return "Tarvelo · " + release;
  return "Tarvelo";
}

std::string downloadingTitle(const std::string& version) {
  return "Tarvelo — Baixando atualização " + version + "…";
}

// startURL_ is built from the member url_, because the parameter url has already been moved from;
// url_ must therefore stay declared before startURL_.
desktopWindow::desktopWindow(windowHost& host, desktopFullscreen& fullscreen, std::string url,
                             std::string publicInstance, std::string release, std::string token)
    : host_(host),
      fullscreen_(fullscreen),
      url_(std::move(url)),
      token_(std::move(token)),
      startURL_(desktop::startURL(url_, publicInstance, release)),
      loadedTitle_(desktop::loadedTitle(release)),
      launch_(launchDesktopInstaller) {}

void desktopWindow::setBridge(std::function<void(const std::string&)> receive, std::function<void()> reset) {
  bridgeReceive_ = std::move(receive);
  bridgeReset_ = std::move(reset);
}

void desktopWindow::setInstallerLauncher(std::function<bool(const std::string&)> launch) {
  launch_ = std::move(launch);
}

void desktopWindow::connect() {
  // Cleared first, since a retry must wait for a new load signal and not count an earlier one.
  pageLoaded_ = false;
  host_.setTitle(kTitleConnecting);
  host_.startTimer(kLoadTimer, kLoadTimeoutMs);
  host_.navigate(startURL_);
}

void desktopWindow::beginUpdate(std::shared_ptr<updateQueue> queue, const std::function<void()>& cancel) {
  host_.setTitle(kTitleChecking);
  host_.showPage(statusPage("Verificando se há uma atualização…"));
  updates_ = std::move(queue);
  // Without a poll timer nothing would ever read the queue, so the update is given up and the page
  // opened instead.
  if (!host_.startTimer(kUpdateTimer, kUpdatePollMs)) {
    updates_.reset();
    if (cancel) cancel();
    connect();
  }
}

// With token "abc", the text "abc" is the load signal and "abc:drag" yields the command ":drag".
// Fullscreen commands work under any frame, while the window buttons need the custom one. Whatever
// is not handled, unknown commands included, falls through to the bridge.
void desktopWindow::pageMessage(const std::string& text) {
  if (text == token_) {
    pageLoaded_ = true;
    host_.killTimer(kLoadTimer);
    host_.setTitle(loadedTitle_);
    return;
  }
  if (text.size() > token_.size() && text.compare(0, token_.size(), token_) == 0) {
    std::string_view command(text);
    command.remove_prefix(token_.size());
    if (command == ":custom-frame") return customFrameOn();
    if (command == ":fullscreen") return fullscreen_.set(true);
    if (command == ":windowed") return fullscreen_.set(false);
    if (customFrame_) {
      if (command == ":minimize") return host_.minimize();
      if (command == ":maximize") return host_.toggleMaximize();
      if (command == ":close") return host_.close();
      if (command == ":drag") return host_.beginDrag();
    }
  }
  if (bridgeReceive_) bridgeReceive_(text);
}

void desktopWindow::customFrameOn() {
  // Each new document with a bar asks again, and removeCaption may then report no change. The flag
  // keeps the first success, so the bar is still shown.
  if (host_.removeCaption()) customFrame_ = true;
  if (customFrame_)
    host_.runScript(R"(document.getElementById("desktopBar").hidden = false; document.body.classList.add("desktop-shell");)");
}

void desktopWindow::timer(int id) {
  if (id == kLoadTimer) watchdog();
  else if (id == kUpdateTimer) updatePoll();
}

void desktopWindow::watchdog() {
  // Stopped before the modal box opens, because events keep running there and the timer would
  // otherwise fire again.
  host_.killTimer(kLoadTimer);
  if (pageLoaded_) return;
  host_.setTitle(kTitleFailed);
  bool retry = host_.askRetry(kLoadFailedText);
  // The page may have finished loading while the box was open; reconnecting would then throw away
  // a working page.
  if (retry && !pageLoaded_) connect();
}

void desktopWindow::updatePoll() {
  if (!updates_) return;
  auto state = updates_->tryTake();
  if (!state) return;
  if (!state->done) {
    host_.setTitle(downloadingTitle(state->version));
    host_.showPage(statusPage("Baixando a atualização do Tarvelo…"));
    return;
  }
  host_.killTimer(kUpdateTimer);
  updates_.reset();
  // An empty path or a launcher that returns false falls through to connect, so a failed update
  // still opens the page.
  if (!state->path.empty() && launch_ && launch_(state->path)) {
    host_.destroy();
    return;
  }
  connect();
}

void desktopWindow::navigationCompleted() {
  // frameScript starts each document with fullscreen = false and posts changes alone, so a new
  // page would not send ":windowed" for a state left by the old one.
  fullscreen_.set(false);
  if (bridgeReset_) bridgeReset_();
}

void desktopWindow::ending() {
  if (bridgeReset_) bridgeReset_();
}

windowCore::windowCore(windowHost& host, fullscreenOps& fullscreen, bridgeHost& bridge, windowStart start)
    : host_(host),
      bridgeHost_(bridge),
      start_(std::move(start)),
      fullscreen_(std::make_unique<desktopFullscreen>(fullscreen)) {}

windowCore::~windowCore() = default;

void windowCore::start() {
  const windowStart& s = start_;
  // The bridge comes first because its token goes into a script, and scripts reach only documents
  // shown after they are added; navigation therefore waits until the end.
  if (s.capture) bridge_ = newNativeCaptureBridge(bridgeHost_, s.url, s.publicInstance, s.capture);
  std::string origin = urlOrigin(s.url);
  if (bridge_) host_.addScript(captureGlobalScript(origin, bridge_->token()));

  logic_ = std::make_unique<desktopWindow>(host_, *fullscreen_, s.url, s.publicInstance, s.release,
                                           base::desktopToken());
  if (bridge_) logic_->setBridge([this](const std::string& text) { bridge_->receive(text); }, [this] { bridge_->cancel(); });
  host_.addScript(frameScript(origin, logic_->token()));
  if (!s.brandPicture.empty()) host_.addScript(brandScript(s.publicInstance, s.brandPicture));

  std::string dir = s.updateDir ? s.updateDir(s.url) : desktopUpdateDir(s.url);
  if (dir.empty()) return logic_->connect();
  auto queue = s.checkUpdate ? s.checkUpdate(ctx_, dir) : checkDesktopUpdate(ctx_, dir);
  logic_->beginUpdate(std::move(queue), [this] { ctx_->cancel(); });
}

void windowCore::end() {
  // ending() calls back into bridge_->cancel(), so it has to precede bridge_.reset().
  if (logic_) logic_->ending();
  bridge_.reset();
  ctx_->cancel();
}

}  // namespace desktop
