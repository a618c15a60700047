// Windows: the window is linked into the executable; there is nothing to load.
#include "desktop/window/window_module.h"

namespace desktop {

base::Status loadWindowLayer() { return base::Status::OK(); }

base::Status openLoadedWindow(const std::string& url, const OpenWindowOptions& options) {
  return openWindow(url, options);
}

}  // namespace desktop
