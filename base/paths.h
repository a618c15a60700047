#pragma once
// Paths are UTF-8 strings inside the program. std::filesystem::path is built from
// std::u8string, never from a narrow string: on Windows a narrow string is read in the
// ANSI code page and "João" would not survive.
#include <filesystem>
#include <string>
#include <string_view>

namespace base {

inline std::filesystem::path pathFromUTF8(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

inline std::string pathToUTF8(const std::filesystem::path& path) {
  std::u8string s = path.u8string();
  return std::string(s.begin(), s.end());
}

}  // namespace base
