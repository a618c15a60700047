/*
 * Checks the rules for profile input and artwork: names and colours are normalised or replaced by
 * a default, while pictures are accepted or refused outright. update() decodes Base64 text and
 * combines it with the current artwork, succeeding or failing as a whole, and serveArtwork() turns
 * stored bytes into a response. Pictures are generated by helpers, which lets the cases sit
 * exactly on either side of a limit.
 */
#include <gtest/gtest.h>

#include "base/codec.h"
#include "server/http/response.h"
#include "tests/support/images.h"
#include "server/profiles/profile.h"

namespace {

using profiles::kCoverBytes;
using profiles::kIconBytes;

TEST(DisplayName, TrimsCutsAndDefaults) {
  // The limit counts characters, not bytes: 35 accented letters are cut to 32, which still take 64
  // bytes in UTF-8. The no-break space U+00A0 is trimmed like a blank, so a name made of blanks
  // becomes the default.
  const std::pair<std::string, std::string> cases[] = {
      {"  Ana  ", "Ana"},
      {"", "Visitante"},
      {" \t\u00a0 ", "Visitante"},
      {std::string(40, 'a'), std::string(32, 'a')},
      {"ÁÉÍÓÚáéíóúÁÉÍÓÚáéíóúÁÉÍÓÚáéíóúÁÉÍÓÚ", "ÁÉÍÓÚáéíóúÁÉÍÓÚáéíóúÁÉÍÓÚáéíóúÁÉ"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(profiles::displayName(in), out) << in;
}

TEST(ColorOrDefault, KeepsOnlySevenByteHexColours) {
  // Nothing is trimmed or repaired, so one leading space is enough for the default, while letter
  // case is kept. The full-width digits take three bytes each in UTF-8 and do not count as hex.
  const std::pair<std::string, std::string> cases[] = {
      {"#12abEF", "#12abEF"}, {"#FFFFFF", "#FFFFFF"}, {"12abef", "#ffc928"},
      {"#12abe", "#ffc928"},  {"#12abeg", "#ffc928"}, {"#12abef0", "#ffc928"},
      {"", "#ffc928"},        {" #12abef", "#ffc928"}, {"#１２abef", "#ffc928"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(profiles::colorOrDefault(in), out) << in;
}

struct pictureCase {
  const char* what;
  std::string bytes;
  size_t limit;
  bool valid;
};

TEST(PictureRules, FormatSizeDimensionsAndFullDecode) {
  const std::string smallPNG = support::png(20, 20);
  const std::string noisyPNG = support::png(200, 100, true);
  const std::string goodJPEG = support::jpeg(200, 100);
  // Neighbouring cases differ by one step: 12000 bytes pass as an icon and 12001 do not, and 1200
  // by 600 passes while 1201 wide or 601 high fails. The truncated PNG gets ten times the cover
  // limit, so that its size is not what refuses it.
  const pictureCase cases[] = {
      {"png", smallPNG, kIconBytes, true},
      {"jpeg", goodJPEG, kCoverBytes, true},
      {"largest png", support::png(1200, 600), kCoverBytes, true},
      {"icon of 12000 bytes", support::pngOfSize(smallPNG, 12000), kIconBytes, true},
      {"icon of 12001 bytes", support::pngOfSize(smallPNG, 12001), kIconBytes, false},
      {"cover of 30000 bytes", support::pngOfSize(smallPNG, 30000), kCoverBytes, true},
      {"cover of 30001 bytes", support::pngOfSize(smallPNG, 30001), kCoverBytes, false},
      {"png 1201 wide", support::png(1201, 10), kCoverBytes, false},
      {"png 601 high", support::png(10, 601), kCoverBytes, false},
      {"jpeg 1201 wide", support::jpeg(1201, 8), kCoverBytes, false},
      {"gif", support::gif(), kIconBytes, false},
      {"webp", support::webp(), kIconBytes, false},
      {"truncated jpeg", goodJPEG.substr(0, goodJPEG.size() * 6 / 10), kCoverBytes, false},
      {"jpeg without end marker", goodJPEG.substr(0, goodJPEG.size() - 2), kCoverBytes, false},
      {"truncated png", noisyPNG.substr(0, noisyPNG.size() * 6 / 10), kCoverBytes * 10, false},
      {"png signature only", smallPNG.substr(0, 8), kIconBytes, false},
      {"empty", "", kIconBytes, false},
  };
  // The truncated cases must really keep a readable header.
  ASSERT_GT(goodJPEG.size(), 600u);
  for (const pictureCase& c : cases) EXPECT_EQ(profiles::validPicture(c.bytes, c.limit), c.valid) << c.what;
}

TEST(PictureRules, UpdateKeepsRemovesOrReplacesAndFailsAsAWhole) {
  const std::string icon = support::png(16, 16);
  const std::string cover = support::jpeg(300, 100);
  // These values are not pictures, so the first update succeeds only if kept artwork is carried
  // over without being checked again.
  const profiles::artwork current{"old-icon", "old-cover"};
  profiles::artwork out;

  ASSERT_TRUE(profiles::update(current, std::nullopt, std::nullopt, out));
  EXPECT_EQ(out.Icon, "old-icon");
  EXPECT_EQ(out.Cover, "old-cover");

  // An absent value keeps a picture, an empty string removes it, and other text is decoded as its
  // replacement.
  ASSERT_TRUE(profiles::update(current, std::string(), base::base64Encode(cover), out));
  EXPECT_EQ(out.Icon, "");
  EXPECT_EQ(out.Cover, cover);  // kept byte for byte

  // A good icon with a bad cover fails the whole update.
  EXPECT_FALSE(profiles::update(current, base::base64Encode(icon), base::base64Encode("GIF89a"), out));
  // Text that is not padded standard Base64, or a data URL, is refused.
  // (a length that is not a multiple of 3, so that its Base64 carries padding)
  const std::string padded = icon.size() % 3 ? icon : support::pngOfSize(icon, icon.size() + 13);
  // When the size divides by 3, adding 13 leaves a remainder of 1: 90 becomes 103, which is 34
  // times 3 plus 1.
  std::string b64 = base::base64Encode(padded);
  std::string unpadded = b64;
  while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
  // If nothing had been stripped, the unpadded case would be valid Base64 and prove nothing.
  ASSERT_NE(unpadded, b64);
  for (const std::string& bad : {"data:image/png;base64," + b64, unpadded, std::string("%%%%")})
    EXPECT_FALSE(profiles::update(current, bad, std::nullopt, out)) << bad.substr(0, 30);
  // The icon limit applies to the icon, the larger cover limit to the cover.
  std::string big = base::base64Encode(support::pngOfSize(icon, 20000));
  // 20000 bytes lie between the icon limit of 12000 and the cover limit of 30000, so the same text
  // fails in one place and passes in the other.
  EXPECT_FALSE(profiles::update(current, big, std::nullopt, out));
  EXPECT_TRUE(profiles::update(current, std::nullopt, big, out));
}

TEST(ServeArtwork, SniffsTypeAndKeepsAnExistingCacheHeader) {
  http::Response empty;
  profiles::serveArtwork(empty, "");
  EXPECT_EQ(empty.status(), 404);
  EXPECT_EQ(empty.body(), "");

  // serveArtwork() receives no type, so Content-Type has to come from the bytes.
  const std::string pngBytes = support::png(4, 4);
  http::Response w;
  profiles::serveArtwork(w, pngBytes);
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(), pngBytes);
  EXPECT_EQ(w.sentHeaders().get("Content-Type"), "image/png");
  EXPECT_EQ(w.sentHeaders().get("Cache-Control"), "private, max-age=86400");

  http::Response p;
  // Set before serving: the default cache policy applies when no header is there yet, so a
  // stricter one set earlier survives.
  p.headers().set("Cache-Control", "private, no-store");
  profiles::serveArtwork(p, support::jpeg(8, 8));
  EXPECT_EQ(p.sentHeaders().get("Content-Type"), "image/jpeg");
  EXPECT_EQ(p.sentHeaders().get("Cache-Control"), "private, no-store");
}

}  // namespace
