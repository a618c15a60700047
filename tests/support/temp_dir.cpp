/*
 * Ties a temporary folder to an object's lifetime and reads and writes whole files in binary mode,
 * so line ends stay unchanged.
 */
#include "tests/support/temp_dir.h"

#include <filesystem>
#include <fstream>
#include <iterator>

#include "base/paths.h"

namespace support {

TempDir::TempDir(const std::string& prefix) : path_(makeTempDir(prefix)) {}

TempDir::~TempDir() {
  std::error_code ec;
  // The path is empty when makeTempDir failed. The error code keeps a failed removal from throwing
  // out of the destructor.
  if (!path_.empty()) std::filesystem::remove_all(base::pathFromUTF8(path_), ec);
}

std::string TempDir::file(const std::string& name) const {
  return path_ + "/" + name;
}

std::string TempDir::write(const std::string& name, const std::string& bytes) const {
  std::string full = file(name);
  std::filesystem::path p = base::pathFromUTF8(full);
  std::filesystem::create_directories(p.parent_path());
  // The temporary stream closes at the end of this statement, so the file is flushed before the
  // path is returned.
  std::ofstream(p, std::ios::binary) << bytes;
  return full;
}

std::string readFile(const std::string& path) {
  std::ifstream in(base::pathFromUTF8(path), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace support
