#pragma once
// Simple case mappings and White_Space from a table generated from utf8proc
// (base/unicode_table.inc, tools/gen_unicode/). Built on every system; the Windows build
// uses it for case mapping, the Linux tests check it against utf8proc code point by code point.
namespace base::unicode_table {

char32_t upper(char32_t c);  // c itself when it has no simple upper case
char32_t lower(char32_t c);
bool whiteSpace(char32_t c);

}  // namespace base::unicode_table
