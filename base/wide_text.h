#pragma once
// UTF-8 <-> UTF-16 for the Windows sources (the system's "wide" strings). Invalid input
// is converted with U+FFFD in place of each bad sequence.
#include <string>
#include <string_view>

namespace base {

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

}  // namespace base
