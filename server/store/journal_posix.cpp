/*
 * Carries out the journal's file calls on POSIX descriptors: appending, flushing, cutting back and
 * rereading a journal, mapping one for replay, syncing a folder and removing a file. open() keeps
 * the path and a write-only descriptor for append(), sync() and truncate(), while readAt() opens
 * the kept path again. A failure comes back as a status with the operation, the path and the
 * system's text for errno. Nothing here locks, so a journalFile belongs to one thread at a time.
 */
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "server/store/journal.h"

namespace store {

namespace {
// `err` is a parameter so that callers can save errno before a close() that may change it.
base::Status errnoStatus(const char* op, const std::string& path, int err) {
  return base::Status::Error(std::string(op) + " " + path + ": " + std::strerror(err));
}
}  // namespace

journalFile::~journalFile() { close(); }

base::Status journalFile::open(const std::string& path, uint64_t& size) {
  close();
  path_ = path;
  // With O_APPEND each write lands at the current end, so an append after truncate() continues at
  // the new length without a seek.
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd_ < 0) return errnoStatus("open", path, errno);
  struct stat st {};
  if (::fstat(fd_, &st) != 0) {
    int err = errno;
    close();
    return errnoStatus("stat", path, err);
  }
  size = static_cast<uint64_t>(st.st_size);
  return base::Status::OK();
}

base::Status journalFile::append(std::string_view bytes) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errnoStatus("write", path_, errno);
    }
    // A write may take only part: 60 of 100 bytes leaves 40 for the next round. An error after
    // that leaves the 60 in the file.
    p += n;
    left -= static_cast<size_t>(n);
  }
  return base::Status::OK();
}

base::Status journalFile::sync() {
  if (::fdatasync(fd_) != 0) return errnoStatus("sync", path_, errno);
  return base::Status::OK();
}

base::Status journalFile::truncate(uint64_t size) {
  if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) return errnoStatus("truncate", path_, errno);
  return base::Status::OK();
}

base::Status journalFile::readAt(uint64_t offset, size_t length, std::string& out) {
  // The descriptor is write-only: read through a second one.
  int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errnoStatus("open", path_, errno);
  out.resize(length);
  size_t got = 0;
  while (got < length) {
    ssize_t n = ::pread(fd, out.data() + got, length - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A read of 0 means the file ends before offset + length. It sets no errno, so EIO stands
      // in.
      int err = n < 0 ? errno : EIO;
      ::close(fd);
      return errnoStatus("read", path_, err);
    }
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  return base::Status::OK();
}

void journalFile::close() {
  if (fd_ >= 0) ::close(fd_);
  // Without the reset, a second close() could hit a descriptor number reused by another file.
  fd_ = -1;
}

bool journalFile::isOpen() const { return fd_ >= 0; }

mappedJournal::~mappedJournal() {
  if (data_) ::munmap(const_cast<char*>(data_), size_);
}

base::Status mappedJournal::open(const std::string& path, bool& notFound) {
  notFound = false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    notFound = err == ENOENT;
    return errnoStatus("open", path, err);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return errnoStatus("stat", path, err);
  }
  // mmap refuses a length of 0, so an empty file succeeds with empty bytes().
  if (st.st_size > 0) {
    int flags = MAP_PRIVATE;
#ifdef MAP_POPULATE
    flags |= MAP_POPULATE;  // the pages in one go: a fault per page costs more than the reading
#endif
    void* p = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, flags, fd, 0);
    if (p == MAP_FAILED) {
      int err = errno;
      ::close(fd);
      return errnoStatus("map", path, err);
    }
    // The mapping outlives the descriptor closed below.
    data_ = static_cast<const char*>(p);
    size_ = static_cast<size_t>(st.st_size);
  }
  ::close(fd);
  return base::Status::OK();
}

base::Status syncFolder(const std::string& path) {
  size_t slash = path.find_last_of('/');
  // "a/b" gives "a", "/b" gives "/", and a bare "b" gives ".".
  std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errnoStatus("open", folder, errno);
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) return errnoStatus("sync", folder, err);
  return base::Status::OK();
}

base::Status removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return errnoStatus("remove", path, errno);
  return base::Status::OK();
}

}  // namespace store
