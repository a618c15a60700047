#pragma once
// Helpers shared by the fuzz targets: the input as text, a checked invariant that stops
// the run with a message, and a scratch folder kept for the life of the process.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace fuzz {

inline std::string_view text(const uint8_t* data, size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

// Stops the run (libFuzzer keeps the input) when an invariant does not hold.
#define FUZZ_CHECK(cond)                                                             \
  do {                                                                               \
    if (!(cond)) {                                                                   \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                  \
    }                                                                                \
  } while (0)

// A folder for files the target reads back, on a memory file system when there is one.
// Removed at exit.
inline const std::string& scratchFolder() {
  static const std::string* dir = [] {  // never destroyed: the exit handler still reads it
    std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string tmpl = base + "/tarvelo-fuzz-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    FUZZ_CHECK(mkdtemp(buf.data()) != nullptr);
    auto* made = new std::string(buf.data());
    std::atexit([] { std::filesystem::remove_all(scratchFolder()); });
    return made;
  }();
  return *dir;
}

// Writes `bytes` to `path` whole.
inline void writeFile(const std::string& path, std::string_view bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  FUZZ_CHECK(f != nullptr);
  if (!bytes.empty()) FUZZ_CHECK(std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size());
  std::fclose(f);
}

// Splits the input at the first line feed: a header-like first part, then the rest.
inline std::pair<std::string_view, std::string_view> splitLine(std::string_view in) {
  size_t nl = in.find('\n');
  if (nl == std::string_view::npos) return {in, {}};
  return {in.substr(0, nl), in.substr(nl + 1)};
}

}  // namespace fuzz
