/*
 * Converts text between UTF-8 and UTF-16 through the Windows API, first asking for the needed
 * length and then filling a string of that size.
 */
#include "desktop/win/text_win.h"

#include <windows.h>

namespace desktop::win {

std::wstring wide(std::string_view s) {
  if (s.empty()) return {};
  // The explicit length means no terminator is counted: "é", two bytes, gives n = 1.
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), nullptr, 0);
  std::wstring out(size_t(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), out.data(), n);
  return out;
}

std::string utf8(std::wstring_view w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), nullptr, 0, nullptr, nullptr);
  std::string out(size_t(n > 0 ? n : 0), '\0');
  if (n > 0) WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), out.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace desktop::win
