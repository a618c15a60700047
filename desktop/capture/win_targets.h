#pragma once
// Capture targets on Windows: the monitors, then the visible, titled, non-tool top-level
// windows from front to back.
#include <windows.h>

#include <vector>

#include "desktop/capture/target.h"

namespace desktop {

// Never `owner` (the desktop window) nor the shell's desktop window; at most 150 in all.
std::vector<captureTarget> listWindowsCaptureTargets(HWND owner);

}  // namespace desktop
