#pragma once
// Capture targets on an X11 display: RandR monitors first, then the window manager's client
// windows from front to back.
#include <vector>

#include "desktop/capture/target.h"

namespace desktop {

// Lists the monitors ("Monitor 1", …) and the visible, titled, non-tool top-level windows of
// the default display, never `owner` (the desktop window's X id), at most 150 in all.
// Nothing is listed when the display cannot be opened.
std::vector<captureTarget> listWindowsCaptureTargets(unsigned long owner);

// False only for a window that is gone or now belongs to another process.
bool stillAvailable(const captureTarget& target);

}  // namespace desktop
