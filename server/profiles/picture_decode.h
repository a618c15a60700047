#pragma once
// Full decodes of the two accepted picture formats: libpng and TurboJPEG on POSIX
// (picture_decode_posix.cpp), WIC on Windows (picture_decode_win.cpp). Each reads the
// header, refuses dimensions outside 1..1200 x 1..600 before decoding, then decodes every
// pixel; anything the decoder reports (a cut-off file, a broken scan) fails.
#include <string_view>

#include "server/profiles/profile.h"

namespace profiles {

inline bool pictureDimensionsAllowed(long width, long height) {
  return width >= 1 && width <= kPictureMaxWidth && height >= 1 && height <= kPictureMaxHeight;
}

bool decodesAsPNG(std::string_view bytes);
bool decodesAsJPEG(std::string_view bytes);

}  // namespace profiles
