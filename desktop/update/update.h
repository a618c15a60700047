#pragma once
// Desktop self-update: look for a newer release on the public instance's release feed,
// download the installer into the update folder, verify its size and SHA-256 digest, and
// start it. Every failure is silent for the user: the window then simply connects.
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/status.h"
#include "base/context.h"

namespace desktop {

// One entry of the update queue: a version notice (done false) or the final state (done true,
// path empty or the verified installer).
struct desktopUpdateState {
  std::string version;
  std::string path;
  bool done = false;
};

// The queue between the update task (the only writer) and the window (the only reader).
// It holds at most two entries, so the task never waits on it.
class updateQueue {
 public:
  static constexpr size_t capacity = 2;
  // False (and nothing stored) when the queue is full.
  bool tryPut(desktopUpdateState state);
  std::optional<desktopUpdateState> tryTake();

 private:
  std::mutex mu_;
  std::deque<desktopUpdateState> items_;  // guarded by mu_
};

// The process-wide flag set by --skip-update-once.
void setSkipUpdateOnce(bool skip);
bool skipUpdateOnce();

// What desktopUpdateDir looks at; current() reads this process and its build settings.
struct updateEnvironment {
  bool skipUpdateOnce = false;
  std::string publicInstance;   // the default public instance URL
  std::string releaseVersion;   // the build's release version
  std::string localAppData;     // LOCALAPPDATA, empty when unset
  std::string executablePath;   // the running program, empty when unknown
  static updateEnvironment current();
};

// The update folder (LOCALAPPDATA/Tarvelo/Updates), or empty text when no check is to run:
// skipped this run, another URL, an invalid release version, no LOCALAPPDATA, or a program
// that is not the installed one (LOCALAPPDATA/Programs/Tarvelo/Tarvelo.exe, any letter case).
std::string desktopUpdateDir(const std::string& url, const updateEnvironment& env);
std::string desktopUpdateDir(const std::string& url);

// Time limits of the two requests.
struct updateLimits {
  std::chrono::milliseconds manifest{4000};
  std::chrono::milliseconds download{90000};
};

inline constexpr size_t kManifestLimit = 4096;
inline constexpr int64_t kInstallerLimit = 64LL * 1024 * 1024;

// Removes folders named "release-…" inside `dir` last modified more than 24 hours before
// `now`; files and younger folders stay, and failures are ignored.
void cleanOldDownloads(const std::string& dir, std::filesystem::file_time_type now);

// Fetches the manifest at base + "/update/windows.json" and, when it names a newer release
// than `current`, downloads base + "/download/windows" into a new "release-…" folder inside
// `dir` and verifies it. `path` gets the verified installer; it stays empty (with an OK status)
// when there is no newer release. A failed download leaves no folder behind.
base::Status stageDesktopUpdate(const std::shared_ptr<base::Context>& ctx, const std::string& base,
                                const std::string& current, const std::string& dir,
                                const std::function<void(const std::string&)>& onVersion,
                                std::string& path, const updateLimits& limits = {});

// Starts the update task for the build's instance and version: cleaning, staging, then the
// final state. Cancelling `ctx` aborts the requests in progress.
std::shared_ptr<updateQueue> checkDesktopUpdate(const std::shared_ptr<base::Context>& ctx,
                                                const std::string& dir);
// The same task against the instance at `base` (no trailing slash) for `version`.
std::shared_ptr<updateQueue> checkDesktopUpdateAt(const std::shared_ptr<base::Context>& ctx, const std::string& base,
                                                  const std::string& version, const std::string& dir);

// Starts the installer with "/S" and "/KVPID=<this process id>" without waiting for it.
bool launchDesktopInstaller(const std::string& path);

}  // namespace desktop
