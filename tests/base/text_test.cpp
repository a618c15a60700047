/*
 * Pins down how the base text helpers treat UTF-8 when trimming, cutting, folding, lower-casing,
 * validating and repairing strings. The tests share no state: each feeds literals straight to the
 * helpers and compares the exact result, malformed bytes included. A literal is split after a hex
 * escape when the next letter, such as b, would otherwise be read as another hex digit.
 */
#include "base/text.h"

#include <gtest/gtest.h>

namespace {

TEST(Text, TrimSpaceUsesUnicodeWhiteSpace) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"  a b  ", "a b"},
      {"\t\n\v\f\r x \r\n", "x"},
      {"\xc2\xa0nbsp\xc2\xa0", "nbsp"},
      {"\xc2\x85nel", "nel"},
      {"\xe3\x80\x80ideographic\xe3\x80\x80", "ideographic"},
      {"\xe2\x80\x80\xe2\x80\x8a en..hair \xe2\x80\xaf\xe2\x81\x9f", "en..hair"},
      {"\xe2\x80\xa8\xe2\x80\xa9sep", "sep"},
      {"\xe1\x9a\x80ogham", "ogham"},
      {"\xe2\x80\x8bzero-width\xe2\x80\x8b", "\xe2\x80\x8bzero-width\xe2\x80\x8b"},  // U+200B is not space
      {"\xef\xbb\xbf" "bom", "\xef\xbb\xbf" "bom"},
      {"   ", ""},
      {"", ""},
      {" \xff ", "\xff"},
      {"a\xc2", "a\xc2"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::trimSpace(c.in), c.want) << c.in;
}

TEST(Text, CutCountsCodePoints) {
  EXPECT_EQ(base::runeCount("ação"), 4u);
  // An invalid byte counts as one code point, so a, 0xff, 0xfe and b make 4.
  EXPECT_EQ(base::runeCount("a\xff\xfe" "b"), 4u);
  EXPECT_EQ(base::runeCount("\xf0\x9f\x98\x80"), 1u);
  EXPECT_EQ(base::cutRunes("ação!", 3), "aç\xc3\xa3");
  EXPECT_EQ(base::cutRunes("ação", 10), "ação");
  EXPECT_EQ(base::cutRunes("\xf0\x9f\x98\x80\xf0\x9f\x98\x81", 1), "\xf0\x9f\x98\x80");
  EXPECT_EQ(base::cutRunes("abc", 0), "");
  EXPECT_EQ(base::cutRunes("\xff\xfe" "abc", 3), "\xff\xfe" "a");
  // Trimming must come before cutting: cut first, the limit of 3 would be used up by two spaces
  // and the ideographic space.
  EXPECT_EQ(base::trimCut("  \xe3\x80\x80 olá mundo  ", 3), "olá");
  std::string s32(40, 'x');
  EXPECT_EQ(base::trimCut("  " + s32, 32), std::string(32, 'x'));
}

TEST(Text, FoldingIsSimpleCaseFolding) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  const Case cases[] = {
      {"Ana", "ANA", true},
      {"ána", "ÁNA", true},
      {"ana", "ána", false},
      {"ação", "AÇÃO", true},
      {"Straße", "STRASSE", false},    // full folding would equate these
      {"ß", "\xe1\xba\x9e", true},     // capital sharp s
      {"k", "\xe2\x84\xaa", true},     // Kelvin sign
      {"σ", "ς", true},
      {"Σ", "ς", true},
      {"i", "\xc4\xb0", false},        // dotted capital I folds to itself
      {"I", "\xc4\xb1", false},        // dotless i folds to itself
      {"abc", "abcd", false},
      {"", "", true},
      {"\xff", "\xef\xbf\xbd", true},  // an invalid byte reads as U+FFFD
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::equalFold(c.a, c.b), c.equal) << c.a << " / " << c.b;
    // Looks at c.a only, which is enough to leave out the 0xff row; the b column is valid UTF-8
    // throughout.
    if (base::validUTF8(c.a)) {
      EXPECT_EQ(base::foldCase(c.a) == base::foldCase(c.b), c.equal) << c.a << " / " << c.b;
    }
  }
}

TEST(Text, LowerAndAscii) {
  EXPECT_EQ(base::toLower("ÁRVORE Ação"), "árvore ação");
  EXPECT_EQ(base::asciiLower("ÁRVORE Host"), "Árvore host");
  EXPECT_EQ(base::toLower("a\xff" "B"), "a\xff" "b");
}

TEST(Text, UTF8Validation) {
  EXPECT_TRUE(base::validUTF8("olá \xf0\x9f\x98\x80"));
  // In order: a byte that never occurs in UTF-8, a sequence cut short, an overlong slash, a
  // surrogate, a value above U+10FFFF and an overlong NUL.
  for (std::string bad : {"\xff", "\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe0\x80\x80"})
    EXPECT_FALSE(base::validUTF8(bad)) << bad;
  EXPECT_EQ(base::sanitizeUTF8("a\xff" "b\xc3"), "a\xef\xbf\xbd" "b\xef\xbf\xbd");
  EXPECT_EQ(base::sanitizeUTF8("ok"), "ok");
}

}  // namespace
