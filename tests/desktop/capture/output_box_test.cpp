/*
 * Checks the output size calculation, the pixel copy and the error text against exact values. A
 * source writes its column and row numbers into the bytes of its pixels, copyOf runs the copy into
 * a buffer prefilled with 0x55, and columnOf and rowOf read back which source pixel landed at an
 * output position. Zero bytes mean a bar, so bars, untouched output and the 0xEE row padding can
 * be told apart.
 */
#include "desktop/capture/output_box.h"

#include <gtest/gtest.h>

#include <vector>

namespace desktop {
namespace {

TEST(OutputBox, Table) {
  // The rows pin these rules: shrink to fit but do not enlarge, round down to even, and stay at 2
  // or more. For 3440x1440 at 1080 the width limit is 1920, the height comes to 1440 * 1920 / 3440
  // = 803, and the even value is 802.
  struct row {
    int w, h, height, ow, oh;
  } rows[] = {
      {2560, 1440, 720, 1280, 720}, {2560, 1440, 1080, 1920, 1080}, {1280, 1024, 720, 900, 720},
      {1280, 1024, 1080, 1280, 1024}, {3440, 1440, 1080, 1920, 802}, {800, 600, 720, 800, 600},
      {800, 600, 1080, 800, 600},   {1, 1, 720, 2, 2},              {1, 1, 1080, 2, 2},
      {16384, 1, 720, 1280, 2},     {1, 16384, 1080, 2, 1080},      {1921, 1081, 1080, 1920, 1080}, {1923, 1080, 1080, 1920, 1078},
      {801, 601, 720, 800, 600},
  };
  for (const auto& r : rows) {
    auto box = outputBox(r.w, r.h, r.height);
    EXPECT_EQ(box.width, r.ow) << r.w << "x" << r.h << "@" << r.height;
    EXPECT_EQ(box.height, r.oh) << r.w << "x" << r.h << "@" << r.height;
  }
}

// A source whose every pixel names its own column and row, with a row pitch wider than the
// content so that reading beyond the content would show.
struct source {
  source(int w, int h, int padPixels = 3) : w(w), h(h), pitch(uint32_t((w + padPixels) * 4)) {
    bytes.assign(size_t(pitch) * size_t(h), 0xEE);
    for (int y = 0; y < h; y++)
      for (int x = 0; x < w; x++) {
        uint8_t* p = &bytes[size_t(y) * pitch + size_t(x) * 4];
        // The column is stored low byte first: column 300 becomes 44, 1 and reads back as 44 +
        // 256.
        p[0] = uint8_t(x);
        p[1] = uint8_t(x >> 8);
        p[2] = uint8_t(y);
        // The 0x80 bit keeps even pixel (0, 0) from being all zero, which would read as a bar. It
        // leaves seven high bits for the row.
        p[3] = uint8_t(0x80 | (y >> 8));
      }
  }
  int w, h;
  uint32_t pitch;
  std::vector<uint8_t> bytes;
};

int columnOf(const uint8_t* p) { return p[0] | (p[1] << 8); }
int rowOf(const uint8_t* p) { return p[2] | ((p[3] & 0x7f) << 8); }
bool zero(const uint8_t* p) { return !p[0] && !p[1] && !p[2] && !p[3]; }

struct copied {
  std::vector<uint8_t> out;
  int ow, oh;
  const uint8_t* at(int x, int y) const { return &out[(size_t(y) * ow + x) * 4]; }
};

copied copyOf(const source& s, int ow, int oh) {
  // 0x55 is neither a bar nor padding, so a zero found later must have been written by the copy.
  copied c{std::vector<uint8_t>(size_t(ow) * oh * 4, 0x55), ow, oh};
  copyCapturePixels(c.out.data(), s.bytes.data(), s.bytes.size(), s.pitch, s.w, s.h, ow, oh);
  return c;
}

TEST(CopyCapturePixels, ExactFillScalesWithoutBars) {
  source s(2560, 1440);
  auto c = copyOf(s, 1280, 720);
  for (int y : {0, 1, 359, 719})
    for (int x : {0, 1, 640, 1279}) {
      EXPECT_EQ(columnOf(c.at(x, y)), x * 2) << x << "," << y;
      EXPECT_EQ(rowOf(c.at(x, y)), y * 2) << x << "," << y;
    }
}

TEST(CopyCapturePixels, RowCopyWithoutScaling) {
  source s(1280, 1024);
  auto c = copyOf(s, 1280, 1024);
  for (int y = 0; y < 1024; y += 97)
    for (int x = 0; x < 1280; x += 113) {
      ASSERT_EQ(columnOf(c.at(x, y)), x);
      ASSERT_EQ(rowOf(c.at(x, y)), y);
    }
  EXPECT_EQ(columnOf(c.at(1279, 1023)), 1279);  // the pitch padding is never copied
}

TEST(CopyCapturePixels, PillarboxWithUnevenBars) {
  source s(3440, 1440);
  // The box is 1920x802. The picture is 3440 * 802 / 1440 = 1915 wide, leaving 5 spare columns: 2
  // go left and 3 right, so the picture covers columns 2 to 1916.
  auto box = outputBox(3440, 1440, 1080);
  auto c = copyOf(s, box.width, box.height);
  for (int y : {0, 400, 801}) {
    EXPECT_TRUE(zero(c.at(0, y)));
    EXPECT_TRUE(zero(c.at(1, y)));
    EXPECT_FALSE(zero(c.at(2, y)));
    EXPECT_EQ(columnOf(c.at(2, y)), 0);
    EXPECT_EQ(columnOf(c.at(1916, y)), 3440 * 1914 / 1915);
    EXPECT_TRUE(zero(c.at(1917, y)));
    EXPECT_TRUE(zero(c.at(1918, y)));
    EXPECT_TRUE(zero(c.at(1919, y)));
    EXPECT_EQ(rowOf(c.at(500, y)), 1440 * y / 802);
  }
}

TEST(CopyCapturePixels, NarrowedWindowStaysInItsBox) {
  source wide(800, 600);
  auto c = copyOf(wide, 800, 600);
  EXPECT_EQ(columnOf(c.at(799, 599)), 799);
  source narrow(400, 600);
  c = copyOf(narrow, 800, 600);
  // The 400 columns keep their scale and are centred: (800 - 400) / 2 = 200, so the picture covers
  // columns 200 to 599.
  for (int y : {0, 300, 599}) {
    EXPECT_TRUE(zero(c.at(0, y)));
    EXPECT_TRUE(zero(c.at(199, y)));
    EXPECT_EQ(columnOf(c.at(200, y)), 0);
    EXPECT_EQ(columnOf(c.at(599, y)), 399);
    EXPECT_EQ(rowOf(c.at(300, y)), y);
    EXPECT_TRUE(zero(c.at(600, y)));
    EXPECT_TRUE(zero(c.at(799, y)));
  }
}

TEST(CopyCapturePixels, SinglePixelFillsTheWholeBox) {
  source s(1, 1);
  s.bytes[0] = 9;
  s.bytes[1] = 8;
  s.bytes[2] = 7;
  s.bytes[3] = 6;
  auto c = copyOf(s, 2, 2);
  for (int i = 0; i < 4; i++) EXPECT_EQ(std::vector<uint8_t>(c.out.begin() + i * 4, c.out.begin() + i * 4 + 4),
                                        (std::vector<uint8_t>{9, 8, 7, 6}));
}

TEST(CopyCapturePixels, ShortSourceIsNeverOverread) {
  source s(100, 100);
  std::vector<uint8_t> out(100 * 100 * 4, 0);
  // Claim only half the rows exist in memory; the copy stops instead of reading past it.
  copyCapturePixels(out.data(), s.bytes.data(), s.pitch * 50, s.pitch, 100, 100, 100, 100);
  // The output began as zeros, so 49 here proves that the last row inside the claimed length was
  // copied.
  EXPECT_EQ(rowOf(&out[(49 * 100) * 4]), 49);
}

TEST(WithCode, EightLowerCaseHexDigits) {
  EXPECT_EQ(withCode("Não foi possível reservar a memória de captura", 0x8007000E),
            "Não foi possível reservar a memória de captura (0x8007000e)");
  EXPECT_EQ(withCode("x", 3), "x (0x00000003)");
}

}  // namespace
}  // namespace desktop
