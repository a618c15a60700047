/*
 * Passes both case mappings to utf8proc; the casts only bridge its signed code point type.
 */
#include "base/unicode_case.h"

#include <utf8proc.h>

namespace base {

char32_t runeUpper(char32_t c) {
  return static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(c)));
}

char32_t runeLower(char32_t c) {
  return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c)));
}

}  // namespace base
