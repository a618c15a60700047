#pragma once
// Counting the scans of a JPEG file without decoding it. A progressive file may hold
// thousands of scans, each a pass over every block of the image, so a small file can
// cost a decoder a great deal of time; pictures with more scans than any encoder
// writes are refused before they are decoded.
#include <cstddef>
#include <string_view>

namespace profiles {

// More scans than this refuses a JPEG picture (a progressive encoder writes about ten).
inline constexpr size_t kMaxJPEGScans = 100;

// The number of start-of-scan markers that a decoder reading `bytes` from the start of
// image to the end of image would meet, counting no further than `stopAfter` + 1.
// Marker segments are skipped by their lengths and entropy-coded data byte by byte, as a
// decoder does, so bytes inside other segments are never taken for markers.
size_t jpegScanCount(std::string_view bytes, size_t stopAfter = kMaxJPEGScans);

}  // namespace profiles
