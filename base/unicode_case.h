#pragma once
// Simple (one code point to one) Unicode case mapping: utf8proc on POSIX
// (unicode_case_posix.cpp), the generated table on Windows (unicode_case_win.cpp).
namespace base {

char32_t runeUpper(char32_t c);
char32_t runeLower(char32_t c);

}  // namespace base
