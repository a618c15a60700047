#include "base/process.h"

#include <malloc.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace base {

namespace {

// Linux refuses a soft limit above fs.nr_open (1,048,576 by default) even when the hard one
// is unlimited.
constexpr rlim_t kMostDescriptors = 1 << 20;

int stopPipe[2] = {-1, -1};
std::atomic<int> caught{0};

void onSignal(int sig) {
  int expected = 0;
  if (!caught.compare_exchange_strong(expected, sig)) {
    std::signal(sig, SIG_DFL);
    std::raise(sig);
    return;
  }
  char c = 1;
  [[maybe_unused]] ssize_t n = ::write(stopPipe[1], &c, 1);
}

}  // namespace

void onStopSignal(std::function<void()> stop) {
  if (::pipe2(stopPipe, O_CLOEXEC) != 0) return;
  std::thread([stop = std::move(stop)] {
    char c;
    while (::read(stopPipe[0], &c, 1) < 0) {
    }
    stop();
  }).detach();
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

int stopSignal() { return caught.load(); }

void endWithSignal(int sig) {
  std::signal(sig, SIG_DFL);
  std::raise(sig);
  std::_Exit(128 + sig);
}

void prepareProcess() {
  std::signal(SIGPIPE, SIG_IGN);
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur != r.rlim_max) {
    r.rlim_cur = r.rlim_max == RLIM_INFINITY ? kMostDescriptors : r.rlim_max;
    setrlimit(RLIMIT_NOFILE, &r);  // keeps the old limit on failure
  }
}

void releaseFreedMemory() { malloc_trim(0); }

size_t descriptorLimit() {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) != 0) return 1024;
  if (r.rlim_cur == RLIM_INFINITY || r.rlim_cur > kMostDescriptors) return kMostDescriptors;
  return static_cast<size_t>(r.rlim_cur);
}

std::vector<std::string> programArguments(int argc, char** argv) {
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

void setBinaryMode(int) {}

void keepFreedMemory() {
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  // glibc gives threads up to eight arenas per core, and each keeps its own freed memory.
  // The server's many handler threads mostly wait on one lock, so that many arenas only
  // multiply the kept memory; one per core (two to four) serves the same load.
  mallopt(M_ARENA_MAX, static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 2u, 4u)));
}

size_t residentMemoryBytes() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  unsigned long size = 0, resident = 0;
  int got = std::fscanf(f, "%lu %lu", &size, &resident);
  std::fclose(f);
  if (got != 2) return 0;
  return static_cast<size_t>(resident) * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

double cpuSeconds() {
  rusage u{};
  if (getrusage(RUSAGE_SELF, &u) != 0) return 0;
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(u.ru_utime) + seconds(u.ru_stime);
}

}  // namespace base
