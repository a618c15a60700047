#pragma once
// Frame geometry of native capture: the fixed output box of a run and the scaled pixel copy.
#include <cstddef>
#include <cstdint>
#include <string>

namespace desktop {

inline constexpr int kLargestSource = 16384;

struct captureBox {
  int width = 0;
  int height = 0;
};

// The output box for a source of itemWidth × itemHeight at the requested height: at most
// height × 16 / 9 wide and `height` high, aspect kept, both sides even and at least 2.
captureBox outputBox(int itemWidth, int itemHeight, int height);

// Nearest-neighbour copy of a sw × sh source (row pitch `pitch`) into the ow × oh box of
// `out`, aspect kept and centred between zero bars. Only sw × sh of the source is read.
void copyCapturePixels(uint8_t* out, const uint8_t* src, size_t srcLength, uint32_t pitch, int sw, int sh,
                       int ow, int oh);

// "message (0x%08x)": a failure message with the native code that caused it.
std::string withCode(const std::string& message, uint32_t code);

}  // namespace desktop
