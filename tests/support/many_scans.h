#pragma once
// A progressive JPEG with as many scans as asked, written byte by byte: a flat grey
// picture (every coefficient zero) in three components, one DC scan, then AC scans of
// one coefficient of one component each, first at a high bit position and then refined
// bit by bit. Every scan is a valid step of the progression, so a decoder reads all of
// them without a warning; each costs it a pass over every block.
#include <cstdint>
#include <string>

namespace support {

class jpegBits {
 public:
  explicit jpegBits(std::string& out) : out_(out) {}
  void put(uint32_t value, int count) {
    for (int i = count - 1; i >= 0; --i) {
      acc_ = static_cast<uint8_t>((acc_ << 1) | ((value >> i) & 1));
      if (++n_ == 8) emit();
    }
  }
  // Pads the last byte with ones, as the format asks.
  void flush() {
    while (n_ != 0) put(1, 1);
  }

 private:
  void emit() {
    out_.push_back(static_cast<char>(acc_));
    if (acc_ == 0xFF) out_.push_back('\0');
    acc_ = 0;
    n_ = 0;
  }
  std::string& out_;
  uint8_t acc_ = 0;
  int n_ = 0;
};

// width and height at most 1200 x 600; scans at least 1 (the DC scan) and at most
// 1 + 63 * 3 * 14.
inline std::string manyScanJPEG(int width, int height, int scans) {
  std::string out;
  auto put16 = [&](int v) {
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
    out.push_back(static_cast<char>(v & 0xFF));
  };
  auto marker = [&](unsigned char m) {
    out.push_back(static_cast<char>(0xFF));
    out.push_back(static_cast<char>(m));
  };
  const int blocks = ((width + 7) / 8) * ((height + 7) / 8);  // per component
  int run = 0;                                                // blocks = 2^run + extra
  while ((2 << run) <= blocks) ++run;
  const int extra = blocks - (1 << run);

  marker(0xD8);
  marker(0xDB);  // one quantisation table of ones
  put16(67);
  out.push_back(0);
  out.append(64, '\x01');
  marker(0xC2);  // progressive frame, three components sampled 1x1
  put16(17);
  out.push_back(8);
  put16(height);
  put16(width);
  out.push_back(3);
  for (int c = 1; c <= 3; ++c) {
    out.push_back(static_cast<char>(c));
    out.push_back(0x11);
    out.push_back(0);
  }
  marker(0xC4);  // DC table: difference category 0 is the one-bit code 0
  put16(20);
  out.push_back(0x00);
  out.push_back(1);
  out.append(15, '\0');
  out.push_back(0);
  marker(0xC4);  // AC table: one end-of-band run covering every block, the code 0
  put16(20);
  out.push_back(0x10);
  out.push_back(1);
  out.append(15, '\0');
  out.push_back(static_cast<char>(run << 4));

  marker(0xDA);  // DC scan of the three components
  put16(12);
  out.push_back(3);
  for (int c = 1; c <= 3; ++c) {
    out.push_back(static_cast<char>(c));
    out.push_back(0x00);
  }
  out.push_back(0);
  out.push_back(0);
  out.push_back(0);
  {
    jpegBits bits(out);
    for (int i = 0; i < 3 * blocks; ++i) bits.put(0, 1);
    bits.flush();
  }
  int written = 1;
  for (int c = 1; c <= 3 && written < scans; ++c) {
    for (int k = 1; k <= 63 && written < scans; ++k) {
      for (int al = 13; al >= 0 && written < scans; --al, ++written) {
        const int ah = al == 13 ? 0 : al + 1;
        marker(0xDA);
        put16(8);
        out.push_back(1);
        out.push_back(static_cast<char>(c));
        out.push_back(0x00);
        out.push_back(static_cast<char>(k));
        out.push_back(static_cast<char>(k));
        out.push_back(static_cast<char>((ah << 4) | al));
        jpegBits bits(out);
        bits.put(0, 1);
        bits.put(static_cast<uint32_t>(extra), run);
        bits.flush();
      }
    }
  }
  marker(0xD9);
  return out;
}

}  // namespace support
