/*
 * Implements the update's system calls with POSIX functions: finding the running program, making
 * private folders, writing the installer file and starting it. A caller makes the update folder
 * first, then a fresh download folder in it, then creates the file there, writes it, closes it and
 * launches it. Failures with an errno come back as a status holding the step's name and the
 * system's text.
 */
#include "desktop/update/platform.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "desktop/update/update.h"

extern char** environ;

namespace desktop {
namespace fs = std::filesystem;

namespace {

base::Status errnoStatus(const std::string& what, int err) {
  return base::Status::Error(what + ": " + std::strerror(err));
}

class posixFile : public installerFile {
 public:
  explicit posixFile(int fd) : fd_(fd) {}
  // Closes the descriptor when close() was not called, for instance after a failed write.
  ~posixFile() override {
    if (fd_ >= 0) ::close(fd_);
  }
  bool write(std::string_view d) override {
    // write() may take fewer bytes than offered, so the loop drops what was taken and offers the
    // rest; a call interrupted by a signal is simply repeated.
    while (!d.empty()) {
      ssize_t n = ::write(fd_, d.data(), d.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      d.remove_prefix(size_t(n));
    }
    return true;
  }
  bool close() override {
    int fd = fd_;
    // Cleared before closing so that the destructor does not close the same number again, by then
    // perhaps in use for another file.
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

}  // namespace

std::string runningExecutable() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : exe.string();
}

std::string localAppDataFolder() {
  const char* v = std::getenv("LOCALAPPDATA");
  return v ? v : "";
}

base::Status makeUpdateFolders(const std::string& dir) {
  fs::path partial;
  for (const auto& part : fs::path(dir)) {
    partial /= part;
    // "/a/b" is made as "/", "/a", "/a/b". EEXIST also covers a plain file of that name, hence the
    // stat() below.
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return errnoStatus("update folder", errno);
  }
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return base::Status::Error("update folder: not a folder");
  return base::Status::OK();
}

base::Status makeDownloadFolder(const std::string& dir, std::string& folder) {
  std::string pattern = (fs::path(dir) / "release-XXXXXX").string();
  // mkdtemp() overwrites the six X in place, so pattern holds the real name afterwards.
  if (!::mkdtemp(pattern.data())) return errnoStatus("download folder", errno);
  folder = pattern;
  return base::Status::OK();
}

base::Status installerFile::create(const std::string& path, std::unique_ptr<installerFile>& out) {
  // O_EXCL makes an existing path an error instead of reusing it, and O_CLOEXEC keeps the
  // descriptor out of programs started later.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return errnoStatus("installer file", errno);
  out = std::make_unique<posixFile>(fd);
  return base::Status::OK();
}

bool launchDesktopInstaller(const std::string& path) {
  std::string pid = "/KVPID=" + std::to_string(::getpid());
  std::string silent = "/S";
  char* argv[] = {const_cast<char*>(path.c_str()), silent.data(), pid.data(), nullptr};
  pid_t child;
  return ::posix_spawn(&child, path.c_str(), nullptr, nullptr, argv, environ) == 0;
}

}  // namespace desktop
