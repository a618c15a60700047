#pragma once
// openWindow with another URL standing for the default public instance (the one that gets
// native capture, the brand marks and the "?desktop=" start URL). Tests use a loopback page.
#include <string>

#include "desktop/window/open_window.h"

namespace desktop {

base::Status openWindowAs(const std::string& url, const OpenWindowOptions& options, const std::string& publicInstance);

}  // namespace desktop
