// The generated case table against the utf8proc it was generated from, code point by code point.
#include <gtest/gtest.h>
#include <utf8proc.h>

#include "base/unicode_table.h"

namespace {

TEST(UnicodeTable, MatchesUtf8procForEveryCodePoint) {
  int mismatches = 0;
  for (utf8proc_int32_t c = 0; c <= 0x10FFFF && mismatches < 10; c++) {
    auto cp = static_cast<char32_t>(c);
    utf8proc_category_t cat = utf8proc_category(c);
    bool space = cat == UTF8PROC_CATEGORY_ZS || cat == UTF8PROC_CATEGORY_ZL || cat == UTF8PROC_CATEGORY_ZP ||
                 (c >= 0x09 && c <= 0x0D) || c == 0x85;
    bool same = base::unicode_table::upper(cp) == static_cast<char32_t>(utf8proc_toupper(c)) &&
                base::unicode_table::lower(cp) == static_cast<char32_t>(utf8proc_tolower(c)) &&
                base::unicode_table::whiteSpace(cp) == space;
    if (!same) {
      ADD_FAILURE() << "U+" << std::hex << c;
      mismatches++;
    }
  }
  // The table must really carry mappings beyond ASCII.
  EXPECT_EQ(base::unicode_table::upper(U'ç'), U'Ç');
  EXPECT_EQ(base::unicode_table::lower(U'Ω'), U'ω');
  EXPECT_TRUE(base::unicode_table::whiteSpace(0x3000));
  EXPECT_FALSE(base::unicode_table::whiteSpace(0x200B));  // zero width space is not White_Space
}

}  // namespace
