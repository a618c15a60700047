#include "desktop/update/update.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/codec.h"
#include "base/json.h"
#include "base/text.h"
#include "desktop/update/release.h"
#include "desktop/update/request.h"

extern char** environ;

namespace desktop {
namespace fs = std::filesystem;

namespace {

const char kInvalidManifest[] = "manifesto de atualização inválido";
const char kNoIntegrity[] = "integridade da atualização indisponível";
const char kMismatch[] = "instalador incompleto ou diferente do manifesto";

std::atomic<bool> skipFlag{false};

base::Status errnoStatus(const std::string& what, int err) {
  return base::Status::Error(what + ": " + std::strerror(err));
}

struct windowsRelease {
  std::string Version;
  std::string SHA256;
  int64_t Size = 0;
};

bool decodeRelease(std::string_view body, windowsRelease& out) {
  auto value = base::parseFirst(body);
  if (!value) return false;
  base::ObjectReader r(*value);
  r.get("version", out.Version);
  r.get("sha256", out.SHA256);
  r.get("size", out.Size);
  return r.ok();
}

// Streaming SHA-256 over the installer's bytes.
class digest {
 public:
  digest() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~digest() { EVP_MD_CTX_free(ctx_); }
  void add(std::string_view d) { EVP_DigestUpdate(ctx_, d.data(), d.size()); }
  std::string finish() {
    unsigned char out[32];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_, out, &n);
    return std::string(reinterpret_cast<char*>(out), n);
  }
  digest(const digest&) = delete;
  digest& operator=(const digest&) = delete;

 private:
  EVP_MD_CTX* ctx_;
};

bool writeAll(int fd, std::string_view d) {
  while (!d.empty()) {
    ssize_t n = ::write(fd, d.data(), d.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    d.remove_prefix(size_t(n));
  }
  return true;
}

// Creates `dir` and every missing parent with mode 0700.
base::Status makeFolders(const fs::path& dir) {
  fs::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return errnoStatus("update folder", errno);
  }
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return base::Status::Error("update folder: not a folder");
  return base::Status::OK();
}

}  // namespace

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
bool skipUpdateOnce() { return skipFlag; }

updateEnvironment updateEnvironment::current() {
  updateEnvironment env;
  env.skipUpdateOnce = desktop::skipUpdateOnce();
  env.publicInstance = defaultPublicInstance();
  env.releaseVersion = buildReleaseVersion();
  if (const char* v = std::getenv("LOCALAPPDATA")) env.localAppData = v;
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) env.executablePath = exe.string();
  return env;
}

std::string desktopUpdateDir(const std::string& url, const updateEnvironment& env) {
  if (env.skipUpdateOnce) return "";
  if (url != env.publicInstance) return "";
  if (!releaseVersion(env.releaseVersion).valid) return "";
  if (env.localAppData.empty()) return "";
  if (env.executablePath.empty()) return "";
  fs::path installed = fs::path(env.localAppData) / "Programs" / "Tarvelo" / "Tarvelo.exe";
  if (!base::equalFold(env.executablePath, installed.string())) return "";
  return (fs::path(env.localAppData) / "Tarvelo" / "Updates").string();
}

std::string desktopUpdateDir(const std::string& url) {
  return desktopUpdateDir(url, updateEnvironment::current());
}

void cleanOldDownloads(const std::string& dir, fs::file_time_type now) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (const auto& entry : it) {
    std::error_code e;
    if (!entry.is_directory(e) || e) continue;
    if (!entry.path().filename().string().starts_with("release-")) continue;
    auto modified = entry.last_write_time(e);
    if (e) continue;
    if (now - modified > std::chrono::hours(24)) fs::remove_all(entry.path(), e);
  }
}

base::Status stageDesktopUpdate(const std::shared_ptr<Context>& ctx, const std::string& base,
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

  auto want = base::isHex(release.SHA256, 64) ? base::hexDecode(release.SHA256) : std::nullopt;
  if (!want || want->size() != 32 || release.Size < 1 || release.Size > kInstallerLimit)
    return base::Status::Error(kNoIntegrity);

  if (onVersion) onVersion(release.Version);

  // Download into a new folder that is removed again unless the installer checks out.
  auto downloadCtx = ctx->withTimeout(limits.download);
  std::string folder, file;
  int fd = -1;
  bool keep = false;
  struct cleanup {
    std::shared_ptr<Context> ctx;
    std::string& folder;
    int& fd;
    bool& keep;
    ~cleanup() {
      if (fd >= 0) ::close(fd);
      if (!folder.empty() && !keep) {
        std::error_code ec;
        fs::remove_all(folder, ec);
      }
      ctx->cancel();
    }
  } guard{downloadCtx, folder, fd, keep};

  digest sum;
  int64_t copied = 0;
  bool writeFailed = false;
  auto onAnswer = [&]() -> base::Status {
    if (auto st = makeFolders(dir); !st.ok()) return st;
    std::string pattern = (fs::path(dir) / "release-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return errnoStatus("download folder", errno);
    folder = pattern;
    file = (fs::path(folder) / ("Tarvelo_Instalador_" + release.Version + ".exe")).string();
    fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return errnoStatus("installer file", errno);
    return base::Status::OK();
  };
  auto onBody = [&](std::string_view piece) {
    int64_t room = release.Size + 1 - copied;
    if (int64_t(piece.size()) > room) piece = piece.substr(0, size_t(room));
    sum.add(piece);
    if (!writeAll(fd, piece)) {
      writeFailed = true;
      return false;
    }
    copied += int64_t(piece.size());
    return copied <= release.Size;
  };
  auto got = requestUpdate(downloadCtx, base + "/download/windows", onAnswer, onBody);
  if (!got.request.ok()) return got.request;
  bool closedOK = ::close(fd) == 0;
  fd = -1;
  if (!got.read.ok() || writeFailed || !closedOK || copied != release.Size || sum.finish() != *want)
    return base::Status::Error(kMismatch);
  keep = true;
  path = file;
  return base::Status::OK();
}

std::shared_ptr<updateQueue> checkDesktopUpdate(const std::shared_ptr<Context>& ctx,
                                                const std::string& dir) {
  auto queue = std::make_shared<updateQueue>();
  std::thread([ctx, dir, queue] {
    cleanOldDownloads(dir, fs::file_time_type::clock::now());
    std::string base = defaultPublicInstance();
    if (!base.empty() && base.back() == '/') base.pop_back();
    std::string path;
    auto status = stageDesktopUpdate(
        ctx, base, buildReleaseVersion(), dir,
        [&](const std::string& v) { queue->tryPut({v, "", false}); }, path);
    if (!status.ok()) path.clear();
    queue->tryPut({"", path, true});
  }).detach();
  return queue;
}

bool launchDesktopInstaller(const std::string& path) {
  std::string pid = "/KVPID=" + std::to_string(::getpid());
  std::string silent = "/S";
  char* argv[] = {const_cast<char*>(path.c_str()), silent.data(), pid.data(), nullptr};
  pid_t child;
  return ::posix_spawn(&child, path.c_str(), nullptr, nullptr, argv, environ) == 0;
}

}  // namespace desktop
