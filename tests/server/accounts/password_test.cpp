#include <gtest/gtest.h>

#include "server/accounts/password.h"

namespace {

TEST(Password, HashesAtTheRequestedCostAndVerifiesEveryBcryptPrefix) {
  std::string hash;
  ASSERT_TRUE(accounts::hashPassword("correct horse", 4, hash).ok());
  ASSERT_EQ(hash.size(), 60u);
  EXPECT_EQ(hash.substr(0, 7), "$2b$04$");
  EXPECT_TRUE(accounts::checkPassword("correct horse", hash));
  EXPECT_FALSE(accounts::checkPassword("correct horsf", hash));
  EXPECT_FALSE(accounts::checkPassword("", hash));

  // Hashes written by other bcrypt implementations: for passwords under 72 bytes
  // $2a$ and $2y$ compute the same digest as $2b$.
  for (const char* prefix : {"$2a$", "$2y$"}) {
    std::string other = prefix + hash.substr(4);
    EXPECT_TRUE(accounts::checkPassword("correct horse", other)) << prefix;
    EXPECT_FALSE(accounts::checkPassword("wrong horse", other)) << prefix;
  }
}

TEST(Password, RefusesWhatBcryptCannotRepresent) {
  std::string hash;
  // A zero byte would silently cut the password short.
  EXPECT_FALSE(accounts::hashPassword(std::string("abcdefghij\0klm", 14), 4, hash).ok());
  ASSERT_TRUE(accounts::hashPassword("abcdefghij", 4, hash).ok());
  EXPECT_FALSE(accounts::checkPassword(std::string("abcdefghij\0x", 12), hash));
  // Only bcrypt hashes are stored hashes.
  EXPECT_FALSE(accounts::checkPassword("abcdefghij", ""));
  EXPECT_FALSE(accounts::checkPassword("abcdefghij", "$1$salt$abc"));
  EXPECT_FALSE(accounts::checkPassword("abcdefghij", hash.substr(0, 59)));
}

TEST(Password, OnlyTheFirst72BytesCount) {
  std::string base72(72, 'x');
  std::string hash;
  ASSERT_TRUE(accounts::hashPassword(base72, 4, hash).ok());
  EXPECT_TRUE(accounts::checkPassword(base72 + "tail", hash));
  EXPECT_FALSE(accounts::checkPassword(base72.substr(0, 71), hash));
}

}  // namespace
