// Windows: the window is linked into the executable; there is nothing to load.
#include "desktop/window/window_module.h"

namespace desktop {

base::Status loadWindowLayer() { return base::Status::OK(); }

// The window reports its own failures in message boxes; once it returns, the process ends
// as after a closed window.
base::Status openLoadedWindow(const std::string& url, const OpenWindowOptions& options) {
  openWindow(url, options);
  return base::Status::OK();
}

}  // namespace desktop
