#include "base/save.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace base {

namespace {
Status errnoStatus(const char* op, const std::string& path, int err) {
  return Status::Error(std::string(op) + " " + path + ": " + std::strerror(err));
}
}  // namespace

Status saveFile(const std::string& path, std::string_view bytes) {
  const std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return errnoStatus("open", tmp, errno);
  // an existing temporary keeps its old mode; make it 0600 like a new one
  ::fchmod(fd, 0600);
  // Written a piece at a time, each piece's write-back started as it is written and awaited
  // one piece later, so a large file never leaves more than two pieces dirty. The final flush
  // then has little left to do, and neither has another file's flush that the file system
  // orders after this one (the journal's, while a fold writes the file of record).
  constexpr size_t kPiece = 1u << 20;
  const char* p = bytes.data();
  size_t left = bytes.size();
  size_t written = 0, started = 0;     // the piece being written begins at `started`
  size_t prevStart = 0, prevLength = 0;  // the piece whose write-back was started last
  while (left > 0) {
    ssize_t n = ::write(fd, p, std::min(left, kPiece));
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return errnoStatus("write", tmp, err);
    }
    p += n;
    left -= static_cast<size_t>(n);
    written += static_cast<size_t>(n);
#ifdef __linux__
    if (written - started >= kPiece || left == 0) {
      // Advice only: an error here shows again at the flush below.
      if (prevLength > 0)
        ::sync_file_range(fd, static_cast<off_t>(prevStart), static_cast<off_t>(prevLength),
                          SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
      ::sync_file_range(fd, static_cast<off_t>(started), static_cast<off_t>(written - started),
                        SYNC_FILE_RANGE_WRITE);
      prevStart = started;
      prevLength = written - started;
      started = written;
    }
#endif
  }
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return errnoStatus("sync", tmp, err);
  }
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return errnoStatus("close", tmp, err);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return errnoStatus("rename", tmp, err);
  }
  return Status::OK();
}

Status readFile(const std::string& path, std::string& out, bool* notFound) {
  if (notFound) *notFound = false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    if (notFound && err == ENOENT) *notFound = true;
    return errnoStatus("open", path, err);
  }
  std::string data;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) data.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return errnoStatus("read", path, err);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  out = std::move(data);
  return Status::OK();
}

Status makeFolders(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Status::OK();
    return errnoStatus("mkdir", path, ENOTDIR);
  }
  size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    Status s = makeFolders(path.substr(0, slash));
    if (!s.ok()) return s;
  }
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return errnoStatus("mkdir", path, errno);
  return Status::OK();
}

Status pathExists(const std::string& path, bool& exists) {
  struct stat st;
  exists = ::stat(path.c_str(), &st) == 0;
  if (!exists && errno != ENOENT) return errnoStatus("stat", path, errno);
  return Status::OK();
}

}  // namespace base
