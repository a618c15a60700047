#pragma once
// The desktop window: shows one URL in a native window with an embedded web view.
#include <string>

#include "base/status.h"

namespace desktop {

struct OpenWindowOptions {
  // Set by --skip-update-once: this run opens without looking for a newer release.
  bool skipUpdateOnce = false;
  // The embedded "tarvelo-no-mic.png" for the brand marks of the default public instance;
  // empty: no brand replacement.
  std::string brandPicture;
};

// Builds the window on the calling thread (which must be the process's main thread), runs its
// event loop there and returns when the window has closed. Start-up failures are shown to the
// user in a dialog captioned "Tarvelo" and returned as the status; a window that opened and was
// closed by the user returns OK.
base::Status openWindow(const std::string& url, const OpenWindowOptions& options = {});

}  // namespace desktop
