/*
 * Checks that a JPEG with more scans than kMaxJPEGScans is refused, and that scans are counted by
 * following the segments rather than by searching for marker bytes. The images come from a real
 * encoder, from a helper that writes a chosen number of scans, and from cuts and insertions made
 * to those.
 */
#include <gtest/gtest.h>

#include <turbojpeg.h>

#include <vector>

#include "server/profiles/jpeg_scans.h"
#include "server/profiles/profile.h"
#include "tests/support/images.h"
#include "tests/support/many_scans.h"

namespace {

using profiles::kCoverBytes;
using profiles::kMaxJPEGScans;

std::string progressiveJPEG(int width, int height) {
  std::vector<unsigned char> pixels(static_cast<size_t>(width) * height * 3);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      for (int c = 0; c < 3; ++c)
        pixels[(static_cast<size_t>(y) * width + x) * 3 + c] = static_cast<unsigned char>(x * 255 / width + y + c * 40);
  tjhandle h = tjInitCompress();
  // A null buffer makes tjCompress2 allocate one, so the bytes are copied into out before tjFree
  // releases it. The pitch of 0 means rows of width times 3 bytes.
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  tjCompress2(h, pixels.data(), width, 0, height, TJPF_RGB, &buf, &size, TJSAMP_420, 85,
              TJFLAG_PROGRESSIVE);
  std::string out(reinterpret_cast<char*>(buf), size);
  tjFree(buf);
  tjDestroy(h);
  return out;
}

// A JPEG with a comment segment right after the start of image.
std::string withComment(const std::string& jpeg, const std::string& text) {
  std::string segment = "\xff\xfe";
  // The length is big-endian and counts its own two bytes but not the marker: 305 bytes of text
  // give 307, written as 01 33.
  segment.push_back(static_cast<char>(((text.size() + 2) >> 8) & 0xff));
  segment.push_back(static_cast<char>((text.size() + 2) & 0xff));
  return jpeg.substr(0, 2) + segment + text + jpeg.substr(2);
}

TEST(PictureRules, JPEGsWithMoreScansThanAnEncoderWritesAreRefused) {
  const std::string attack = support::manyScanJPEG(1200, 600, 2000);
  // Shows that the byte limit alone would let 2000 scans through.
  ASSERT_LE(attack.size(), kCoverBytes);
  const struct {
    const char* what;
    std::string bytes;
    bool valid;
  } cases[] = {
      {"progressive jpeg from an encoder", progressiveJPEG(1200, 600), true},
      {"one scan", support::manyScanJPEG(64, 32, 1), true},
      {"as many scans as allowed", support::manyScanJPEG(64, 32, kMaxJPEGScans), true},
      {"one scan more", support::manyScanJPEG(64, 32, kMaxJPEGScans + 1), false},
      {"2000 scans in a cover", attack, false},
  };
  // SIZE_MAX takes the byte limit out of play.
  for (const auto& c : cases) EXPECT_EQ(profiles::validPicture(c.bytes, SIZE_MAX), c.valid) << c.what;
}

TEST(JPEGScans, CountsScansAsADecoderMeetsThem) {
  const std::string baseline = support::jpeg(200, 100);
  const std::string progressive = progressiveJPEG(200, 100);
  const std::string many = support::manyScanJPEG(16, 16, 37);
  // A plain search for FF DA would find three more here and report 40.
  const std::string markersInComment = withComment(many, std::string(300, '\xff') + "\xda\xff\xda\xff\xda");
  const struct {
    const char* what;
    std::string bytes;
    size_t want;
  } cases[] = {
      {"baseline", baseline, 1},
      {"progressive from an encoder", progressive, 10},
      {"crafted", many, 37},
      {"start-of-scan bytes inside a comment", markersInComment, 37},
      {"no end of image", many.substr(0, many.size() - 2), 37},
      {"nothing after the start of image", many.substr(0, 2), 0},
      {"a length running past the end", many.substr(0, 5), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(profiles::jpegScanCount(c.bytes, 1000), c.want) << c.what;

  // counting stops just past the limit, however many scans follow
  EXPECT_EQ(profiles::jpegScanCount(support::manyScanJPEG(16, 16, 1500), 100), 101u);
}

}  // namespace
