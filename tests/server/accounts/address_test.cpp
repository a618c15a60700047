/*
 * Runs a table of strings through accounts::isBareAddress and compares each answer with the flag
 * beside the string. Display names, comments, quoting, stray white space and lists must all be
 * refused, even where a mail header could carry them. The text is printed on a mismatch, and the
 * loop goes on to the other cases.
 */
#include <gtest/gtest.h>

#include "server/accounts/address.h"

namespace {

struct addressCase {
  const char* text;
  bool valid;
};

TEST(BareAddress, AcceptsOnlyAPlainAddrSpec) {
  // The literal with \xff is split in two because a hex escape takes in each hex digit after it,
  // and the next letter, a, is one.
  const addressCase cases[] = {
      {"ana@example.com", true},
      {"a.b+c-d@sub.example.org", true},
      {"o'neil!#$%&*=?^_`{|}~@x.io", true},
      {"josé@exemplo.com.br", true},
      {"user@[192.168.0.1]", true},
      {"a@localhost", true},
      // display names, angle brackets and comments
      {"ana <ana@example.com>", false},
      {"\"Ana\" <ana@example.com>", false},
      {"<ana@example.com>", false},
      {"ana@example.com (Ana)", false},
      {"(Ana)ana@example.com", false},
      {"ana(x)@example.com", false},
      // quoted local parts and quoted pairs
      {"\"ana\"@example.com", false},
      {"\"a b\"@example.com", false},
      {"a\\b@example.com", false},
      // broken dot-atoms and missing parts
      {"ana", false},
      {"@example.com", false},
      {"ana@", false},
      {".ana@x.com", false},
      {"ana.@x.com", false},
      {"an..a@x.com", false},
      {"ana@x..com", false},
      {"ana@.x.com", false},
      {"ana@x.com.", false},
      {"ana@@x.com", false},
      {"a@b@c.com", false},
      // white space and lists
      {"ana @x.com", false},
      {"ana@x.com ", false},
      {"ana@x.com, bob@y.com", false},
      {"ana@x.com\r\n", false},
      {"ana@[1.2.3.4", false},
      {"ana@[1.2[3].4]", false},
      {"an\xff" "a@x.com", false},
      {"", false},
  };
  for (const addressCase& c : cases) {
    EXPECT_EQ(accounts::isBareAddress(c.text), c.valid) << c.text;
  }
}

}  // namespace
