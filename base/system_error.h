#pragma once
// Text of the system's last error for messages ("open x: <text>").
#include <string>

namespace base {

// errno on POSIX, GetLastError() on Windows; read it right after the failing call.
int lastSystemError();

// The system's description of `code` in UTF-8, without a trailing line break.
std::string systemErrorText(int code);

}  // namespace base
