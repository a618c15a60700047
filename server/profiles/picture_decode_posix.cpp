/*
 * Decodes a whole picture into a temporary buffer only to learn whether it can be decoded; the
 * pixels are then dropped. Both functions read the header, check its dimensions and only then
 * allocate, so the buffer never exceeds 1200 x 600 x 4 = 2880000 bytes.
 */
#include "server/profiles/picture_decode.h"

#include <cstring>
#include <memory>
#include <vector>

#include <png.h>
#include <turbojpeg.h>

namespace profiles {

bool decodesAsPNG(std::string_view bytes) {
  png_image image;
  // libpng's simplified API requires a zeroed structure with its version set before the first
  // call.
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return false;
  if (!pictureDimensionsAllowed(image.width, image.height)) {
    // The read was begun but will not be finished, so libpng's state has to be released here.
    png_image_free(&image);
    return false;
  }
  image.format = PNG_FORMAT_RGBA;
  std::vector<png_byte> pixels(PNG_IMAGE_SIZE(image));
  int ok = png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr);
  // Only the error bit refuses the picture; a mere warning from libpng does not.
  bool good = ok != 0 && (image.warning_or_error & PNG_IMAGE_ERROR) == 0;
  png_image_free(&image);
  return good;
}

bool decodesAsJPEG(std::string_view bytes) {
  std::unique_ptr<void, int (*)(tjhandle)> handle(tjInitDecompress(), tjDestroy);
  if (!handle) return false;
  auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  int width = 0, height = 0, subsamp = 0, colorspace = 0;
  if (tjDecompressHeader3(handle.get(), data, bytes.size(), &width, &height, &subsamp,
                          &colorspace) != 0)
    return false;
  if (!pictureDimensionsAllowed(width, height)) return false;
  // TurboJPEG cannot turn CMYK or YCCK into RGB, so such files are decoded as CMYK. The format
  // also sets the buffer size: four bytes per pixel instead of three.
  int format = colorspace == TJCS_CMYK || colorspace == TJCS_YCCK ? TJPF_CMYK : TJPF_RGB;
  std::vector<unsigned char> pixels(static_cast<size_t>(width) * height * tjPixelSize[format]);
  // Stop on warnings so a cut-off scan (a "premature end" warning) fails; the scan limit
  // backs up the count made before decoding.
  return tjDecompress2(handle.get(), data, bytes.size(), pixels.data(), width, 0, height, format,
                       TJFLAG_STOPONWARNING | TJFLAG_LIMITSCANS) == 0;
}

}  // namespace profiles
