#include "server/http/program_file.h"

#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace http::program_file {

namespace {

// Large bodies compiled into the program go out with sendfile() from the executable file
// itself (its read-only segments are mapped from it), without passing through user space.
class ProgramFile {
 public:
  static ProgramFile& get() {
    static ProgramFile* file = new ProgramFile();  // lives for the process
    return *file;
  }

  int fd() const { return fd_; }

  // The file offset of `bytes`, or -1 when they are not in a read-only segment or the
  // file does not hold them.
  off_t offsetOf(std::string_view bytes) {
    if (fd_ < 0 || bytes.empty()) return -1;
    auto begin = reinterpret_cast<uintptr_t>(bytes.data());
    for (const Segment& seg : segments_) {
      if (begin < seg.begin || begin + bytes.size() > seg.end) continue;
      off_t offset = seg.offset + static_cast<off_t>(begin - seg.begin);
      return matches(bytes, offset) ? offset : -1;
    }
    return -1;
  }

 private:
  struct Segment {
    uintptr_t begin, end;  // addresses backed by the file
    off_t offset;          // file offset of `begin`
  };

  ProgramFile() {
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
          auto* self = static_cast<ProgramFile*>(data);
          for (int i = 0; i < info->dlpi_phnum; i++) {
            const auto& ph = info->dlpi_phdr[i];
            if (ph.p_type == PT_LOAD && !(ph.p_flags & PF_W))
              self->segments_.push_back({info->dlpi_addr + ph.p_vaddr, info->dlpi_addr + ph.p_vaddr + ph.p_filesz,
                                         static_cast<off_t>(ph.p_offset)});
          }
          return 1;  // the executable comes first
        },
        this);
    fd_ = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  }

  // Compares the first and last bytes with the file once per start address.
  bool matches(std::string_view bytes, off_t offset) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = checked_.find(bytes.data());
    if (it != checked_.end() && it->second >= bytes.size()) return true;
    char buf[64];
    size_t n = std::min<size_t>(sizeof buf, bytes.size());
    if (::pread(fd_, buf, n, offset) != static_cast<ssize_t>(n) || std::memcmp(buf, bytes.data(), n) != 0)
      return false;
    if (::pread(fd_, buf, n, offset + static_cast<off_t>(bytes.size() - n)) != static_cast<ssize_t>(n) ||
        std::memcmp(buf, bytes.data() + bytes.size() - n, n) != 0)
      return false;
    if (checked_.size() < 4096) checked_[bytes.data()] = bytes.size();
    return true;
  }

  std::vector<Segment> segments_;
  int fd_ = -1;
  std::mutex mu_;
  std::unordered_map<const void*, size_t> checked_;  // start -> longest length checked; guarded by mu_
};

}  // namespace

bool isStaticMemory(std::string_view bytes) {
  struct Range {
    uintptr_t begin, end;
  };
  static const std::vector<Range> ranges = [] {
    std::vector<Range> out;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
          // the first object reported is the executable
          auto* out = static_cast<std::vector<Range>*>(data);
          for (int i = 0; i < info->dlpi_phnum; i++) {
            const auto& ph = info->dlpi_phdr[i];
            if (ph.p_type == PT_LOAD && !(ph.p_flags & PF_W))
              out->push_back({info->dlpi_addr + ph.p_vaddr, info->dlpi_addr + ph.p_vaddr + ph.p_memsz});
          }
          return 1;
        },
        &out);
    return out;
  }();
  auto begin = reinterpret_cast<uintptr_t>(bytes.data());
  auto end = begin + bytes.size();
  for (const auto& r : ranges)
    if (begin >= r.begin && end <= r.end) return true;
  return false;
}

int64_t fileOffset(std::string_view bytes) { return ProgramFile::get().offsetOf(bytes); }

Step sendHead(std::uintptr_t socket, std::string_view head, size_t& sent) {
  int fd = static_cast<int>(socket);
  while (sent < head.size()) {
    ssize_t n = ::send(fd, head.data() + sent, head.size() - sent, MSG_NOSIGNAL | MSG_MORE);
    if (n >= 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Step::wait;
    return Step::failed;
  }
  return Step::done;
}

Step sendFromFile(std::uintptr_t socket, int64_t& offset, size_t& left) {
  int fd = static_cast<int>(socket);
  while (left > 0) {
    off_t at = static_cast<off_t>(offset);
    ssize_t n = ::sendfile(fd, ProgramFile::get().fd(), &at, left);
    offset = at;
    if (n > 0) {
      left -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Step::wait;
    return Step::failed;
  }
  return Step::done;
}

// Runs the io context with SIGPIPE blocked on this thread (sendfile has no MSG_NOSIGNAL);
// a pending one is consumed before the mask is restored.
void runIo(boost::asio::io_context& ioc) {
  sigset_t pipe, old;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, &old);
  ioc.run();
  timespec zero{0, 0};
  while (sigtimedwait(&pipe, nullptr, &zero) > 0) {
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

}  // namespace http::program_file
