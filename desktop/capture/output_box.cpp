/*
 * Computes the even-sided output box for a source and fills it with a nearest-neighbour copy, both
 * in 64-bit integer arithmetic so the products cannot overflow.
 */
#include "desktop/capture/output_box.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace desktop {

captureBox outputBox(int itemWidth, int itemHeight, int height) {
  int64_t maxWidth = int64_t(height) * 16 / 9;
  int64_t w = itemWidth, h = itemHeight;
  // For height 720 the width limit is 1280: 1920×1080 becomes 1280×720, while 1080×1920 skips this
  // step and the next one gives 405×720, trimmed to 404×720.
  if (w > maxWidth) {
    h = int64_t(itemHeight) * maxWidth / itemWidth;
    w = maxWidth;
  }
  if (h > height) {
    w = w * height / h;
    h = height;
  }
  w -= w % 2;
  h -= h % 2;
  if (w < 2) w = 2;
  if (h < 2) h = 2;
  return {int(w), int(h)};
}

void copyCapturePixels(uint8_t* out, const uint8_t* src, size_t srcLength, uint32_t pitch, int sw, int sh,
                       int ow, int oh) {
  if (sw <= 0 || sh <= 0 || ow <= 0 || oh <= 0) return;
  int64_t fw, fh;
  // Cross-multiplying compares the aspect ratios without division; a relatively wider source fills
  // the width, others fill the height. A 1000×1000 source in 1280×720 becomes 720×720 with x0 =
  // 280.
  if (int64_t(sh) * ow < int64_t(sw) * oh) {
    fw = ow;
    fh = int64_t(sh) * ow / sw;
    if (fh < 1) fh = 1;
  } else {
    fh = oh;
    fw = int64_t(sw) * oh / sh;
    if (fw < 1) fw = 1;
  }
  if (fw != ow || fh != oh) std::memset(out, 0, size_t(ow) * size_t(oh) * 4);
  int64_t x0 = (ow - fw) / 2, y0 = (oh - fh) / 2;
  // Source column of each output column, worked out once per frame.
  std::vector<uint32_t> columns;
  if (sw != fw) {
    columns.resize(size_t(fw));
    // These are byte offsets, hence the factor 4; j stays below fw, so the column stays below sw.
    for (int64_t j = 0; j < fw; j++) columns[size_t(j)] = uint32_t(int64_t(sw) * j / fw) * 4;
  }
  for (int64_t i = 0; i < fh; i++) {
    int64_t row = int64_t(sh) * i / fh;
    size_t rowStart = size_t(row) * pitch;
    if (rowStart + size_t(sw) * 4 > srcLength) return;  // every column read below is in the row
    const uint8_t* from = src + rowStart;
    uint8_t* dst = out + size_t((y0 + i) * ow + x0) * 4;
    if (sw == fw) {
      std::memcpy(dst, from, size_t(fw) * 4);
      continue;
    }
    for (int64_t j = 0; j < fw; j++) std::memcpy(dst + j * 4, from + columns[size_t(j)], 4);
  }
}

std::string withCode(const std::string& message, uint32_t code) {
  char buf[32];
  std::snprintf(buf, sizeof buf, " (0x%08x)", code);
  return message + buf;
}

}  // namespace desktop
