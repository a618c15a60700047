/*
 * Creates the folder with mkdtemp, which picks the unique name and writes it over the X's in
 * place.
 */
#include "tests/support/temp_dir.h"

#include <stdlib.h>

#include <filesystem>

namespace support {

std::string makeTempDir(const std::string& prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) return "";
  return pattern;
}

}  // namespace support
