#pragma once
// What the update needs of the system: the running program and LOCALAPPDATA, folders and the
// new installer file, and starting the installer. Paths are UTF-8.
#include <memory>
#include <string>
#include <string_view>

#include "base/status.h"

namespace desktop {

// The running program's full path, or empty text when it cannot be had.
std::string runningExecutable();
// LOCALAPPDATA, or empty text when unset.
std::string localAppDataFolder();

// Creates `dir` and every missing parent, owner-only (0700 on POSIX).
base::Status makeUpdateFolders(const std::string& dir);
// Creates a new folder "release-<random suffix>" inside `dir` and returns its path.
base::Status makeDownloadFolder(const std::string& dir, std::string& folder);

// A new file (it must not exist yet, owner-only) that the installer's bytes are written to.
class installerFile {
 public:
  virtual ~installerFile() = default;
  static base::Status create(const std::string& path, std::unique_ptr<installerFile>& out);
  virtual bool write(std::string_view data) = 0;
  // Flushes and closes; false when the bytes may not all be on disk. Called at most once.
  virtual bool close() = 0;
};

}  // namespace desktop
