#pragma once
// Small pictures made in memory.
#include <cstddef>
#include <string>

namespace support {

// A PNG of width x height; `noise` makes it hard to compress (to reach a byte size).
std::string png(int width, int height, bool noise = false);
// `file` (a PNG) with a private ancillary chunk before IEND so that it is exactly
// `total` bytes long (total must exceed the file by at least 12 bytes).
std::string pngOfSize(const std::string& file, size_t total);
std::string jpeg(int width, int height);
// GIF and WebP files of 1 x 1 pixel.
std::string gif();
std::string webp();

}  // namespace support
