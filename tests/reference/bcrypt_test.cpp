// The vendored bcrypt (used by the Windows build) against libxcrypt on the same inputs.
#include <crypt.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "server/accounts/bcrypt_vendored.h"

namespace {

// Gives back "" when libxcrypt returns null or a failure token, which begins with '*'. The callers
// check for 60 characters before comparing.
std::string xcrypt(const std::string& password, const std::string& setting) {
  auto data = std::make_unique<crypt_data>();
  const char* out = crypt_rn(password.c_str(), setting.c_str(), data.get(), sizeof(crypt_data));
  return out && out[0] != '*' ? out : "";
}

// The salt depends only on the seed, so a failing case can be repeated: seed 1 gives bytes 31, 48,
// 65 and so on, wrapped to eight bits.
std::string setting(const char* prefix, int cost, unsigned seed) {
  uint8_t salt[16];
  for (int i = 0; i < 16; i++) salt[i] = static_cast<uint8_t>(seed * 31 + i * 17);
  std::string s = accounts::bcrypt_vendored::makeSetting(cost, salt);
  // makeSetting takes no variant, so the four-character prefix is swapped here; cost and salt keep
  // their positions.
  s.replace(0, 4, prefix);
  return s;
}

TEST(VendoredBcrypt, AgreesWithLibxcryptAtCost4) {
  const std::string passwords[] = {
      "",
      "a",
      "senha",
      "uma senha longa com acentos: ção, ü, ß, 日本",
      std::string(71, 'x'),
      std::string(72, 'x'),
      std::string(73, 'x'),                  // only 72 bytes count
      std::string(72, 'x') + "different tail",
      std::string(255, 'q'),                 // the one-byte $2a$ length would wrap here
      std::string(300, 'q'),
      "\xff\xfe\x80 high bytes",
  };
  unsigned seed = 1;
  for (const char* prefix : {"$2a$", "$2b$", "$2y$"}) {
    for (const std::string& p : passwords) {
      // The seed moves on for each pair, so the 33 combinations of 3 prefixes and 11 passwords use
      // seeds 1 to 33.
      std::string s = setting(prefix, 4, seed++);
      std::string expected = xcrypt(p, s);
      // 7 characters of prefix and cost, 22 of salt and 31 of digest. Without this check two
      // refusals would compare equal as "".
      ASSERT_EQ(expected.size(), 60u) << prefix << " " << p.size();
      EXPECT_EQ(accounts::bcrypt_vendored::hash(p, s), expected) << prefix << " length " << p.size();
      // A stored hash works as its own setting.
      EXPECT_EQ(accounts::bcrypt_vendored::hash(p, expected), expected) << prefix << " length " << p.size();
    }
  }
}

TEST(VendoredBcrypt, AgreesWithLibxcryptAtCost12) {
  // Cost 12 means 2^12 = 4096 rounds against 16 at cost 4, hence a single input.
  std::string s = setting("$2b$", 12, 99);
  std::string expected = xcrypt("correct horse battery staple", s);
  ASSERT_EQ(expected.size(), 60u);
  EXPECT_EQ(accounts::bcrypt_vendored::hash("correct horse battery staple", s), expected);
}

TEST(VendoredBcrypt, SettingsAndRefusals) {
  uint8_t salt[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  std::string made = accounts::bcrypt_vendored::makeSetting(12, salt);
  char buf[CRYPT_GENSALT_OUTPUT_SIZE];
  ASSERT_NE(crypt_gensalt_rn("$2b$", 12, reinterpret_cast<const char*>(salt), 16, buf, sizeof buf), nullptr);
  EXPECT_EQ(made, std::string(buf));  // the same salt encoding as libxcrypt
  // Costs 4 to 31 are valid; 3 and 32 are the nearest values outside.
  EXPECT_EQ(accounts::bcrypt_vendored::makeSetting(3, salt), "");
  EXPECT_EQ(accounts::bcrypt_vendored::makeSetting(32, salt), "");

  // A setting is 29 characters, so substr(7) is the bare salt. The last bad row is 29 long again,
  // which leaves the alphabet check to refuse it.
  const std::string good = setting("$2b$", 4, 5);
  const std::string bad[] = {
      "",
      "$2x$04$" + good.substr(7),      // unknown variant
      "$2b$03$" + good.substr(7),      // cost below 4
      "$2b$4$" + good.substr(7),       // one cost digit
      "$1$abcdefgh$",                  // another scheme
      good.substr(0, 28),              // salt cut short
      good.substr(0, 28) + "!",        // not the bcrypt alphabet
  };
  for (const std::string& s : bad) EXPECT_EQ(accounts::bcrypt_vendored::hash("x", s), "") << s;
  // The explicit length 3 keeps the NUL in the string; a password holding one is refused, not cut
  // to "a".
  EXPECT_EQ(accounts::bcrypt_vendored::hash(std::string("a\0b", 3), good), "");
}

}  // namespace
