#include "base/process.h"

#include <malloc.h>

#include <algorithm>
#include <csignal>
#include <thread>

namespace base {

void prepareProcess() { std::signal(SIGPIPE, SIG_IGN); }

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

}  // namespace base
