/*
 * Builds a random folder name under the system's temporary path and tries again, up to 100 times,
 * if it is taken.
 */
#include "tests/support/temp_dir.h"

#include <windows.h>

#include <random>

#include "base/paths.h"
#include "base/wide_text.h"

namespace support {

std::string makeTempDir(const std::string& prefix) {
  wchar_t base[MAX_PATH + 1];
  DWORD n = GetTempPathW(MAX_PATH + 1, base);
  if (n == 0 || n > MAX_PATH) return "";
  std::random_device rd;
  for (int attempt = 0; attempt < 100; attempt++) {
    std::string name = prefix + "-" + std::to_string(rd()) + std::to_string(GetCurrentProcessId());
    // GetTempPathW's result ends in a backslash, so the name is appended directly.
    std::wstring path = std::wstring(base, n) + base::widen(name);
    if (CreateDirectoryW(path.c_str(), nullptr)) {
      std::string out = base::narrow(path);
      for (char& c : out)
        if (c == '\\') c = '/';
      return out;
    }
    // Only a name clash is worth another try; other errors would recur.
    if (GetLastError() != ERROR_ALREADY_EXISTS) return "";
  }
  return "";
}

}  // namespace support
