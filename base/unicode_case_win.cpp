/*
 * Takes both case mappings from the built-in table, without utf8proc.
 */
#include "base/unicode_case.h"

#include "base/unicode_table.h"

namespace base {

char32_t runeUpper(char32_t c) { return unicode_table::upper(c); }
char32_t runeLower(char32_t c) { return unicode_table::lower(c); }

}  // namespace base
