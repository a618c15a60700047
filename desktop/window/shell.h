#pragma once
// openWindow with another URL standing for the default public instance (the one that gets
// native capture, the brand marks and the "?desktop=" start URL), and, when `mockDevices` is
// set, the web view's stand-in camera and microphone. Tests use them with a loopback page.
#include <string>

#include "desktop/window/open_window.h"

namespace desktop {

base::Status openWindowAs(const std::string& url, const OpenWindowOptions& options, const std::string& publicInstance,
                          bool mockDevices = false);

}  // namespace desktop
