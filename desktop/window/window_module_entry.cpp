// The window module's only exported symbol (see window_module_abi.h).
#include <algorithm>
#include <cstring>

#include "desktop/window/open_window.h"
#include "desktop/window/window_module_abi.h"

extern "C" __attribute__((visibility("default"))) int tarvelo_open_window_v1(
    const desktop::windowModuleRequest* request, char* error, size_t errorSize) {
  desktop::OpenWindowOptions options;
  options.skipUpdateOnce = request->skipUpdateOnce != 0;
  options.brandPicture.assign(request->brandPicture, request->brandPictureSize);
  base::Status s = desktop::openWindow(std::string(request->url, request->urlSize), options);
  if (s.ok()) return 0;
  if (errorSize > 0) {
    size_t n = std::min(s.message().size(), errorSize - 1);
    std::memcpy(error, s.message().data(), n);
    error[n] = '\0';
  }
  return 1;
}

// The symbol and the request layout named in the header must stay together.
static_assert(sizeof(desktop::kWindowEntryName) == sizeof("tarvelo_open_window_v1"));
