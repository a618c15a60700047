#include "desktop/window/window_logic.h"

#include "desktop/update/release.h"
#include "desktop/window/scripts.h"

namespace desktop {

std::string startURL(const std::string& url, const std::string& publicInstance, const std::string& release) {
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
  pageLoaded_ = false;
  host_.setTitle(kTitleConnecting);
  host_.startTimer(kLoadTimer, kLoadTimeoutMs);
  host_.navigate(startURL_);
}

void desktopWindow::beginUpdate(std::shared_ptr<updateQueue> queue, const std::function<void()>& cancel) {
  host_.setTitle(kTitleChecking);
  host_.showPage(statusPage("Verificando se há uma atualização…"));
  updates_ = std::move(queue);
  if (!host_.startTimer(kUpdateTimer, kUpdatePollMs)) {
    updates_.reset();
    if (cancel) cancel();
    connect();
  }
}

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
  if (host_.removeCaption()) customFrame_ = true;
  if (customFrame_)
    host_.runScript(R"(document.getElementById("desktopBar").hidden = false; document.body.classList.add("desktop-shell");)");
}

void desktopWindow::timer(int id) {
  if (id == kLoadTimer) watchdog();
  else if (id == kUpdateTimer) updatePoll();
}

void desktopWindow::watchdog() {
  host_.killTimer(kLoadTimer);
  if (pageLoaded_) return;
  host_.setTitle(kTitleFailed);
  bool retry = host_.askRetry(kLoadFailedText);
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
  if (!state->path.empty() && launch_ && launch_(state->path)) {
    host_.destroy();
    return;
  }
  connect();
}

void desktopWindow::navigationCompleted() {
  fullscreen_.set(false);
  if (bridgeReset_) bridgeReset_();
}

void desktopWindow::ending() {
  if (bridgeReset_) bridgeReset_();
}

}  // namespace desktop
