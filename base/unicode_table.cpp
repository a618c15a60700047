/*
 * Answers case and white space queries by binary search over the included tables. Both must stay
 * sorted by code point, or lookups would miss entries.
 */
#include "base/unicode_table.h"

#include <algorithm>
#include <iterator>

namespace base::unicode_table {

namespace {

struct CaseEntry {
  char32_t code, upper, lower;
};

#include "base/unicode_table.inc"

const CaseEntry* find(char32_t c) {
  // lower_bound stops at the first code not below `c`, which may be a later character, hence the
  // equality check.
  auto it = std::lower_bound(std::begin(kCaseTable), std::end(kCaseTable), c,
                             [](const CaseEntry& e, char32_t v) { return e.code < v; });
  return it != std::end(kCaseTable) && it->code == c ? it : nullptr;
}

}  // namespace

char32_t upper(char32_t c) {
  const CaseEntry* e = find(c);
  return e ? e->upper : c;
}

char32_t lower(char32_t c) {
  const CaseEntry* e = find(c);
  return e ? e->lower : c;
}

bool whiteSpace(char32_t c) { return std::binary_search(std::begin(kWhiteSpace), std::end(kWhiteSpace), c); }

}  // namespace base::unicode_table
