#pragma once
// UTF-8 inside, UTF-16 at the Windows API.
#include <string>
#include <string_view>

namespace desktop::win {

std::wstring wide(std::string_view utf8);
std::string utf8(std::wstring_view utf16);

}  // namespace desktop::win
