#pragma once
// One capturable monitor or window.
#include <cstdint>
#include <string>

namespace desktop {

struct captureTarget {
  std::string Label;      // "Monitor N" or the window's title
  std::string Kind;       // "monitor" or "window"
  uintptr_t handle = 0;   // the window id; for a monitor its index
  uint32_t process = 0;   // the window's process id when listed; 0 for a monitor
  // A monitor's rectangle on the screen (unused for windows).
  int x = 0, y = 0, width = 0, height = 0;
};

inline constexpr size_t kMostTargets = 150;

}  // namespace desktop
