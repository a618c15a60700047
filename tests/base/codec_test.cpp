/*
 * Holds the text encodings, digests and identifier makers of base to fixed answers. Encoders are
 * checked in both directions and decoders also against malformed input, while digests are compared
 * as hex with known values. Random identifiers have no fixed answer, so their length, alphabet and
 * distinctness are checked instead. The tests share only the hex() helper and no state, so they
 * can run in any order.
 */
#include "base/codec.h"
#include "base/crypto.h"
#include "base/random.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

// A template, so that 32-byte SHA-256 and 20-byte HMAC-SHA-1 results go through the same helper.
template <typename D>
std::string hex(const D& d) {
  return base::hexEncode(base::digestBytes(d));
}

TEST(Codec, Base64) {
  struct Case {
    std::string raw, std, url;
  };
  // The lengths cover each remainder modulo 3: one byte left over gives two characters and "==",
  // two give three and "=". The last case has the 6-bit groups 62, 63, 63, 62, the two values on
  // which the alphabets differ.
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {std::string("\xfb\xff\xfe", 3), "+//+", "-__-"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::base64Encode(c.raw), c.std);
    EXPECT_EQ(base::base64UrlEncode(c.raw), c.url);
    EXPECT_EQ(base::base64Decode(c.std), c.raw);
    EXPECT_EQ(base::base64UrlDecode(c.url), c.raw);
  }
  // The standard decoder insists on full padding and refuses the URL alphabet, foreign characters
  // and data after the padding.
  for (const char* bad : {"Zg", "Zg=", "Z===", "Zm9v!A==", "-__-", "Zg==Zg==", "Zm8=A", "=Zm8"})
    EXPECT_FALSE(base::base64Decode(bad)) << bad;
  // The URL decoder refuses padding and the standard alphabet. "Z" and "Zm9vY" end in a lone
  // character, whose 6 bits cannot make a byte.
  for (const char* bad : {"Zg==", "+//+", "Z", "Zm9vY"})
    EXPECT_FALSE(base::base64UrlDecode(bad)) << bad;
  EXPECT_EQ(base::base64Decode("Zm9v\r\nYg=="), "foob");  // line breaks are skipped
}

TEST(Codec, Base32AndHex) {
  EXPECT_EQ(base::base32Encode(""), "");
  // 0x66 splits into 01100 (M) and 110 filled up to 11000 (Y); no "=" padding follows.
  EXPECT_EQ(base::base32Encode("f"), "MY");
  EXPECT_EQ(base::base32Encode("foobar"), "MZXW6YTBOI");
  // The length is given because the text starts with a NUL, where a plain literal would end.
  EXPECT_EQ(base::hexEncode(std::string("\x00\xab\xff", 3)), "00abff");
  EXPECT_EQ(base::hexDecode("00ABff"), std::string("\x00\xab\xff", 3));
  EXPECT_FALSE(base::hexDecode("abc"));
  EXPECT_FALSE(base::hexDecode("zz"));
  EXPECT_TRUE(base::isHex("0aF9", 4));
  EXPECT_FALSE(base::isHex("0aF9", 3));
  EXPECT_FALSE(base::isHex("0aG9", 4));
  EXPECT_TRUE(base::isLowerHex("0af9", 4));
  EXPECT_FALSE(base::isLowerHex("0aF9", 4));
}

TEST(Crypto, KnownVectors) {
  EXPECT_EQ(hex(base::sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hex(base::sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // RFC 4231 test case 2
  EXPECT_EQ(hex(base::hmacSha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(hex(base::hmacSha256("", "")),
            "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
  // RFC 2202: HMAC-SHA-1, with a key longer than a block (hashed first) and an empty one.
  EXPECT_EQ(hex(base::hmacSha1(std::string(20, '\x0b'), "Hi There")), "b617318655057264e28bc0b6fb378c8ef146be00");
  EXPECT_EQ(hex(base::hmacSha1("Jefe", "what do ya want for nothing?")),
            "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
  EXPECT_EQ(hex(base::hmacSha1(std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First")),
            "aa4ae5e15272d00e95705637ce8a3b55ed402112");
  EXPECT_EQ(hex(base::hmacSha1("", "")), "fbdb1d1b18aa6c08324b7d64b71fb76370690e1d");
  // The same digests over pieces, empty ones included; a million "a" in uneven pieces.
  struct Pieces {
    // No piece at all must equal the digest of "". In the long case 1 + 63 bytes fill one 64-byte
    // block exactly and 65 runs one byte past the next.
    std::vector<std::string> parts;
    const char* want;
  } streams[] = {
      {{}, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {{"a", "", "bc"}, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {{std::string(1, 'a'), std::string(63, 'a'), std::string(65, 'a'), std::string(1000000 - 129, 'a')},
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : streams) {
    base::Sha256 h;
    for (const auto& part : c.parts) h.add(part);
    EXPECT_EQ(hex(h.finish()), c.want) << c.parts.size() << " pieces";
  }
  EXPECT_TRUE(base::constantTimeEqual("abc", "abc"));
  EXPECT_TRUE(base::constantTimeEqual("", ""));
  EXPECT_FALSE(base::constantTimeEqual("abc", "abd"));
  EXPECT_FALSE(base::constantTimeEqual("abc", "abcd"));
}

TEST(Random, Identifiers) {
  // publicID is the first 32 hex digits of the SHA-256, sessionDigest all 64.
  EXPECT_EQ(base::publicID("abc"), "ba7816bf8f01cfea414140de5dae2223");
  EXPECT_EQ(base::sessionDigest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  std::set<std::string> seen;
  for (int i = 0; i < 100; i++) {
    std::string s = base::secret();
    EXPECT_TRUE(base::isLowerHex(s, 32)) << s;
    seen.insert(s);
    std::string t = base::desktopToken();
    ASSERT_EQ(t.size(), 26u);
    EXPECT_EQ(t.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos) << t;
    seen.insert(t);
  }
  // 100 rounds add two strings each, and the kinds differ in length, so a smaller set means a
  // repeat within one kind.
  EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
