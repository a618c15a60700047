/*
 * Pads a PNG to an exact length by splicing in one filler chunk, whose checksum is computed here,
 * and hands out two tiny pictures from byte tables.
 */
#include "tests/support/images.h"

#include <cstdint>

namespace support {

namespace {
// Bitwise CRC-32 in the reflected form PNG uses: the register starts as all ones and is inverted
// at the end.
uint32_t crc32(const std::string& data) {
  uint32_t c = 0xffffffffu;
  for (unsigned char b : data) {
    c ^= b;
    // 0u - (c & 1u) is all ones when the low bit is set and zero otherwise, so the polynomial is
    // applied without a branch.
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
  }
  return c ^ 0xffffffffu;
}
}  // namespace

std::string pngOfSize(const std::string& file, size_t total) {
  // Length, type and checksum take 4 bytes each, hence 12. Growing 100 bytes to 150 leaves 150 -
  // 100 - 12 = 38 data bytes.
  size_t dataLen = total - file.size() - 12;
  std::string chunk;
  auto put32 = [&](uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) chunk.push_back(static_cast<char>((v >> s) & 0xff));
  };
  put32(static_cast<uint32_t>(dataLen));
  // The checksum covers type and data but not the length, so these are joined apart from it.
  std::string body = "prVt" + std::string(dataLen, 'x');
  chunk += body;
  put32(crc32(body));
  std::string out = file;
  out.insert(out.size() - 12, chunk);  // IEND is the last 12 bytes
  return out;
}

std::string gif() {
  static const unsigned char b[] = {0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x01, 0x00, 0x01, 0x00, 0x80,
                                    0x00, 0x00, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x21, 0xf9, 0x04,
                                    0x01, 0x00, 0x00, 0x00, 0x00, 0x2c, 0x00, 0x00, 0x00, 0x00, 0x01,
                                    0x00, 0x01, 0x00, 0x00, 0x02, 0x02, 0x44, 0x01, 0x00, 0x3b};
  // The explicit size matters: the table holds zero bytes, where a C string would end.
  return std::string(reinterpret_cast<const char*>(b), sizeof b);
}

std::string webp() {
  static const unsigned char b[] = {0x52, 0x49, 0x46, 0x46, 0x1a, 0x00, 0x00, 0x00, 0x57, 0x45, 0x42,
                                    0x50, 0x56, 0x50, 0x38, 0x4c, 0x0d, 0x00, 0x00, 0x00, 0x2f, 0x00,
                                    0x00, 0x00, 0x10, 0x07, 0x10, 0x11, 0x11, 0x88, 0x88, 0xfe, 0x07,
                                    0x00};
  return std::string(reinterpret_cast<const char*>(b), sizeof b);
}

}  // namespace support
