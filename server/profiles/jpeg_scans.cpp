#include "server/profiles/jpeg_scans.h"

namespace profiles {

size_t jpegScanCount(std::string_view bytes, size_t stopAfter) {
  auto at = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const size_t n = bytes.size();
  size_t scans = 0;
  size_t i = 2;  // after the start of image
  while (i < n && scans <= stopAfter) {
    // The next marker: anything before it is garbage a decoder skips (with a warning).
    while (i < n && at(i) != 0xFF) ++i;
    while (i < n && at(i) == 0xFF) ++i;  // fill bytes
    if (i >= n) break;
    const unsigned char marker = at(i++);
    if (marker == 0xD9) break;                                                  // end of image
    if (marker == 0x00 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) continue;  // no length
    if (i + 2 > n) break;
    const size_t length = (static_cast<size_t>(at(i)) << 8) | at(i + 1);
    i += length;
    if (marker != 0xDA) continue;
    ++scans;
    // Entropy-coded data runs to the next marker other than a stuffed zero or a restart.
    while (i < n) {
      if (at(i) != 0xFF) {
        ++i;
        continue;
      }
      size_t k = i + 1;
      while (k < n && at(k) == 0xFF) ++k;
      if (k < n && (at(k) == 0x00 || (at(k) >= 0xD0 && at(k) <= 0xD7))) {
        i = k + 1;
        continue;
      }
      break;  // a marker: the loop above reads it
    }
  }
  return scans;
}

}  // namespace profiles
