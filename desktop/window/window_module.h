#pragma once
// The window as the executable reaches it. On Linux the window and capture layer (GTK,
// WebKitGTK, X11) is a module of its own, loaded only when a window is to open, so the
// headless modes map no GUI library and run where none is installed. On Windows the window
// is linked into the executable.
#include <string>

#include "base/status.h"
#include "desktop/window/open_window.h"

namespace desktop {

// Makes the window layer ready. An error is one line saying what is missing and what to
// install. The window modes call it before anything else starts.
base::Status loadWindowLayer();

// openWindow through the layer, loading it first when that has not happened yet.
base::Status openLoadedWindow(const std::string& url, const OpenWindowOptions& options);

// The message for a module that would not load: `loaderError` is the system loader's text
// (dlerror) for the module at `path`. A missing library is named with the Debian package
// that provides it.
std::string windowLoadProblem(const std::string& path, const std::string& loaderError);

}  // namespace desktop
