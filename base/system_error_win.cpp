/*
 * Reads Windows error codes and turns them into UTF-8 text, falling back to the number when the
 * system has no description.
 */
#include "base/system_error.h"

#include <windows.h>

#include "base/wide_text.h"

namespace base {

int lastSystemError() { return static_cast<int>(GetLastError()); }

std::string systemErrorText(int code) {
  wchar_t* text = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text, hence the pointer's address as the buffer
  // argument and the LocalFree after copying.
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                               FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&text), 0,
                           nullptr);
  std::wstring w = n > 0 && text ? std::wstring(text, n) : std::wstring();
  if (text) LocalFree(text);
  while (!w.empty() && (w.back() == L'\n' || w.back() == L'\r' || w.back() == L' ' || w.back() == L'.'))
    w.pop_back();
  if (w.empty()) return "system error " + std::to_string(code);
  return narrow(w);
}

}  // namespace base
