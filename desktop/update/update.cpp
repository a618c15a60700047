/*
 * Looks for a newer release and stages its installer on a background thread. desktopUpdateDir
 * decides whether this copy may update and where; checkDesktopUpdate then starts the thread, which
 * clears old downloads, reads the manifest, downloads the installer and compares it with the
 * manifest's size and SHA-256. The window learns of progress only through an updateQueue shared
 * with that thread: possibly a version first, then a final state with the installer's path, or an
 * empty path when there is nothing to install.
 */
#include "desktop/update/update.h"

#include <atomic>
#include <thread>

#include "base/codec.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/text.h"
#include "desktop/update/platform.h"
#include "desktop/update/release.h"
#include "desktop/update/request.h"

namespace desktop {
namespace fs = std::filesystem;

namespace {

const char kInvalidManifest[] = "manifesto de atualização inválido";
const char kNoIntegrity[] = "integridade da atualização indisponível";
const char kMismatch[] = "instalador incompleto ou diferente do manifesto";

std::atomic<bool> skipFlag{false};

// Paths are UTF-8 text here; the system sees them as such on every platform.
fs::path pathOf(const std::string& s) { return fs::path(std::u8string(s.begin(), s.end())); }
std::string textOf(const fs::path& p) {
  auto u = p.u8string();
  return std::string(u.begin(), u.end());
}

struct windowsRelease {
  std::string Version;
  std::string SHA256;
  int64_t Size = 0;
};

// Fields left at their defaults are caught later: an empty Version counts as not newer, and a Size
// of 0 fails the integrity check.
bool decodeRelease(std::string_view body, windowsRelease& out) {
  auto value = base::parseFirst(body);
  if (!value) return false;
  base::ObjectReader r(*value);
  r.get("version", out.Version);
  r.get("sha256", out.SHA256);
  r.get("size", out.Size);
  return r.ok();
}

}  // namespace

// Never blocks: a state that finds the queue full is dropped and false returned.
bool updateQueue::tryPut(desktopUpdateState state) {
  std::lock_guard lock(mu_);
  if (items_.size() >= capacity) return false;
  items_.push_back(std::move(state));
  return true;
}

std::optional<desktopUpdateState> updateQueue::tryTake() {
  std::lock_guard lock(mu_);
  if (items_.empty()) return std::nullopt;
  auto s = std::move(items_.front());
  items_.pop_front();
  return s;
}

void setSkipUpdateOnce(bool skip) { skipFlag = skip; }
// Reading does not clear the flag; it stays until setSkipUpdateOnce changes it.
bool skipUpdateOnce() { return skipFlag; }

// Gathers the process-wide inputs in one value, so that the two-argument desktopUpdateDir depends
// on nothing but its arguments.
updateEnvironment updateEnvironment::current() {
  updateEnvironment env;
  env.skipUpdateOnce = desktop::skipUpdateOnce();
  env.publicInstance = defaultPublicInstance();
  env.releaseVersion = buildReleaseVersion();
  env.localAppData = localAppDataFolder();
  env.executablePath = runningExecutable();
  return env;
}

// An empty result means no update. It takes the public instance, a valid release version and a
// program running from its installed place under LOCALAPPDATA, so a copy started elsewhere does
// not update itself.
std::string desktopUpdateDir(const std::string& url, const updateEnvironment& env) {
  if (env.skipUpdateOnce) return "";
  if (url != env.publicInstance) return "";
  if (!releaseVersion(env.releaseVersion).valid) return "";
  if (env.localAppData.empty()) return "";
  if (env.executablePath.empty()) return "";
  fs::path installed = pathOf(env.localAppData) / "Programs" / "Tarvelo" / "Tarvelo.exe";
  // Case is ignored because Windows may report the same path in different case.
  if (!base::equalFold(env.executablePath, textOf(installed))) return "";
  return textOf(pathOf(env.localAppData) / "Tarvelo" / "Updates");
}

std::string desktopUpdateDir(const std::string& url) {
  return desktopUpdateDir(url, updateEnvironment::current());
}

// Best effort: an entry that cannot be examined is skipped. Only "release-" folders unchanged for
// more than 24 hours go, which spares a download that another running copy may have in progress.
void cleanOldDownloads(const std::string& dir, fs::file_time_type now) {
  std::error_code ec;
  fs::directory_iterator it(pathOf(dir), ec);
  if (ec) return;
  for (const auto& entry : it) {
    std::error_code e;
    if (!entry.is_directory(e) || e) continue;
    if (!textOf(entry.path().filename()).starts_with("release-")) continue;
    auto modified = entry.last_write_time(e);
    if (e) continue;
    if (now - modified > std::chrono::hours(24)) fs::remove_all(entry.path(), e);
  }
}

// Leaves path empty unless a checked installer is on disk. OK with an empty path means that no
// newer release was found.
base::Status stageDesktopUpdate(const std::shared_ptr<base::Context>& ctx, const std::string& base,
                                const std::string& current, const std::string& dir,
                                const std::function<void(const std::string&)>& onVersion,
                                std::string& path, const updateLimits& limits) {
  path.clear();

  // Manifest: at most 4096 bytes, read within the manifest time limit.
  std::string manifest;
  {
    auto manifestCtx = ctx->withTimeout(limits.manifest);
    auto got = requestUpdate(manifestCtx, base + "/update/windows.json", nullptr,
                             [&](std::string_view piece) {
                               // Keeps one byte more than allowed, so that too long a manifest can
                               // be told from one that just fits. With 4000 bytes held and a piece
                               // of 200, room is 97, the size becomes 4097 and reading stops.
                               size_t room = kManifestLimit + 1 - manifest.size();
                               manifest.append(piece.substr(0, room));
                               return manifest.size() <= kManifestLimit;
                             });
    manifestCtx->cancel();
    if (!got.request.ok()) return got.request;
    if (!got.read.ok() || manifest.size() > kManifestLimit) return base::Status::Error(kInvalidManifest);
  }
  windowsRelease release;
  if (!decodeRelease(manifest, release)) return base::Status::Error(kInvalidManifest);
  if (!isNewerRelease(release.Version, current)) return base::Status::OK();

  // 64 hex digits make the 32 bytes of a SHA-256. This is settled before onVersion, so a version
  // without usable integrity data is never announced.
  auto want = base::isHex(release.SHA256, 64) ? base::hexDecode(release.SHA256) : std::nullopt;
  if (!want || want->size() != 32 || release.Size < 1 || release.Size > kInstallerLimit)
    return base::Status::Error(kNoIntegrity);

  if (onVersion) onVersion(release.Version);

  // Download into a new folder that is removed again unless the installer checks out.
  auto downloadCtx = ctx->withTimeout(limits.download);
  std::string folder, file;
  std::unique_ptr<installerFile> out;
  bool keep = false;
  // Runs on each way out. The file is closed before its folder is removed, because Windows does
  // not delete a file that is open without sharing. It is declared after the variables it refers
  // to, so it is destroyed before them.
  struct cleanup {
    std::shared_ptr<base::Context> ctx;
    std::string& folder;
    std::unique_ptr<installerFile>& out;
    bool& keep;
    ~cleanup() {
      out.reset();
      if (!folder.empty() && !keep) {
        std::error_code ec;
        fs::remove_all(pathOf(folder), ec);
      }
      ctx->cancel();
    }
  } guard{downloadCtx, folder, out, keep};

  base::Sha256 sum;
  int64_t copied = 0;
  bool writeFailed = false;
  // Runs only after a 200 answer, so a failed request leaves no folder behind. The version has
  // passed releaseVersion by now and holds just digits and dots, which makes it fit for a file
  // name.
  auto onAnswer = [&]() -> base::Status {
    if (auto st = makeUpdateFolders(dir); !st.ok()) return st;
    if (auto st = makeDownloadFolder(dir, folder); !st.ok()) return st;
    file = textOf(pathOf(folder) / pathOf("Tarvelo_Instalador_" + release.Version + ".exe"));
    return installerFile::create(file, out);
  };
  auto onBody = [&](std::string_view piece) {
    // Takes at most one byte beyond the promised size: with Size 10, 8 copied and a piece of 5,
    // room is 3, copied becomes 11 and reading stops. The final size check then fails.
    int64_t room = release.Size + 1 - copied;
    if (int64_t(piece.size()) > room) piece = piece.substr(0, size_t(room));
    sum.add(piece);
    if (!out->write(piece)) {
      writeFailed = true;
      return false;
    }
    copied += int64_t(piece.size());
    return copied <= release.Size;
  };
  auto got = requestUpdate(downloadCtx, base + "/download/windows", onAnswer, onBody);
  if (!got.request.ok()) return got.request;
  // The request status is good only if onAnswer succeeded, so out is set here. Closing comes
  // before the verdict because a late write error may first show at that point.
  bool closedOK = out->close();
  out.reset();
  if (!got.read.ok() || writeFailed || !closedOK || copied != release.Size || base::digestBytes(sum.finish()) != *want)
    return base::Status::Error(kMismatch);
  // From here the guard leaves the folder in place, and the caller has the installer's path.
  keep = true;
  path = file;
  return base::Status::OK();
}

std::shared_ptr<updateQueue> checkDesktopUpdate(const std::shared_ptr<base::Context>& ctx,
                                                const std::string& dir) {
  std::string base = defaultPublicInstance();
  // The instance URL ends in "/", while the paths appended later begin with one.
  if (!base.empty() && base.back() == '/') base.pop_back();
  return checkDesktopUpdateAt(ctx, base, buildReleaseVersion(), dir);
}

std::shared_ptr<updateQueue> checkDesktopUpdateAt(const std::shared_ptr<base::Context>& ctx, const std::string& base,
                                                  const std::string& version, const std::string& dir) {
  auto queue = std::make_shared<updateQueue>();
  // The detached thread holds its own copies and a share of the queue, so it can outlive the
  // caller and the queue stays valid even if the caller drops it.
  std::thread([ctx, base, version, dir, queue] {
    cleanOldDownloads(dir, fs::file_time_type::clock::now());
    std::string path;
    auto status = stageDesktopUpdate(
        ctx, base, version, dir,
        [&](const std::string& v) { queue->tryPut({v, "", false}); }, path);
    if (!status.ok()) path.clear();
    // The last state is sent on success and failure alike, so the reader can tell that the check
    // is over.
    queue->tryPut({"", path, true});
  }).detach();
  return queue;
}

}  // namespace desktop
