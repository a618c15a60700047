#pragma once
// The one call between the executable and the window module. Plain C types only: the module
// keeps its own copy of the code it needs, and nothing but this crosses the boundary.
#include <cstddef>

namespace desktop {

inline constexpr char kWindowModuleName[] = "tarvelo-window.so";
// The entry's name carries the layout of the request; change both together.
inline constexpr char kWindowEntryName[] = "tarvelo_open_window_v1";

extern "C" {

struct windowModuleRequest {
  const char* url;
  size_t urlSize;
  const char* brandPicture;  // PNG bytes, may be empty
  size_t brandPictureSize;
  int skipUpdateOnce;
};

// Opens the window and returns when it has closed: 0 when it opened and was closed, else 1
// with a NUL-terminated message in `error` (cut to `errorSize` bytes).
using windowModuleEntry = int (*)(const windowModuleRequest* request, char* error, size_t errorSize);

}  // extern "C"

}  // namespace desktop
