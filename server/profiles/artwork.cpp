// Picture rules: header dimensions first, then a full decode that must succeed.
#include <cstring>
#include <memory>
#include <vector>

#include <png.h>
#include <turbojpeg.h>

#include "base/codec.h"
#include "server/http/response.h"
#include "server/http/sniff.h"
#include "server/profiles/profile.h"

namespace profiles {
namespace {

bool dimensionsAllowed(long width, long height) {
  return width >= 1 && width <= kPictureMaxWidth && height >= 1 && height <= kPictureMaxHeight;
}

bool isPNG(std::string_view b) {
  static const unsigned char sig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  return b.size() >= 8 && std::memcmp(b.data(), sig, 8) == 0;
}

bool isJPEG(std::string_view b) {
  return b.size() >= 3 && static_cast<unsigned char>(b[0]) == 0xff &&
         static_cast<unsigned char>(b[1]) == 0xd8 && static_cast<unsigned char>(b[2]) == 0xff;
}

bool validPNG(std::string_view bytes) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return false;
  if (!dimensionsAllowed(image.width, image.height)) {
    png_image_free(&image);
    return false;
  }
  image.format = PNG_FORMAT_RGBA;
  std::vector<png_byte> pixels(PNG_IMAGE_SIZE(image));
  int ok = png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr);
  bool good = ok != 0 && (image.warning_or_error & PNG_IMAGE_ERROR) == 0;
  png_image_free(&image);
  return good;
}

bool validJPEG(std::string_view bytes) {
  std::unique_ptr<void, int (*)(tjhandle)> handle(tjInitDecompress(), tjDestroy);
  if (!handle) return false;
  auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  int width = 0, height = 0, subsamp = 0, colorspace = 0;
  if (tjDecompressHeader3(handle.get(), data, bytes.size(), &width, &height, &subsamp,
                          &colorspace) != 0)
    return false;
  if (!dimensionsAllowed(width, height)) return false;
  int format = colorspace == TJCS_CMYK || colorspace == TJCS_YCCK ? TJPF_CMYK : TJPF_RGB;
  std::vector<unsigned char> pixels(static_cast<size_t>(width) * height * tjPixelSize[format]);
  // Stop on warnings so a cut-off scan (a "premature end" warning) fails.
  return tjDecompress2(handle.get(), data, bytes.size(), pixels.data(), width, 0, height, format,
                       TJFLAG_STOPONWARNING) == 0;
}

}  // namespace

bool validPicture(std::string_view bytes, size_t maxBytes) {
  if (bytes.empty() || bytes.size() > maxBytes) return false;
  if (isPNG(bytes)) return validPNG(bytes);
  if (isJPEG(bytes)) return validJPEG(bytes);
  return false;
}

bool updatePicture(const std::string& current, const std::optional<std::string>& requested,
                   size_t maxBytes, std::string& out) {
  if (!requested) {
    out = current;
    return true;
  }
  if (requested->empty()) {
    out.clear();
    return true;
  }
  // Decoded size is about 3/4 of the text; refuse far larger texts before decoding.
  if (requested->size() > (maxBytes / 3 + 1) * 4) return false;
  std::optional<std::string> bytes = base::base64Decode(*requested);
  if (!bytes || !validPicture(*bytes, maxBytes)) return false;
  out = std::move(*bytes);
  return true;
}

bool update(const artwork& current, const std::optional<std::string>& icon,
            const std::optional<std::string>& cover, artwork& out) {
  artwork next;
  if (!updatePicture(current.Icon, icon, kIconBytes, next.Icon)) return false;
  if (!updatePicture(current.Cover, cover, kCoverBytes, next.Cover)) return false;
  out = std::move(next);
  return true;
}

void serveArtwork(http::Response& w, std::string_view bytes) {
  if (bytes.empty()) {
    w.writeHeader(404);
    return;
  }
  w.headers().set("Content-Type", http::sniffContentType(bytes));
  if (!w.headers().has("Cache-Control")) w.headers().set("Cache-Control", "private, max-age=86400");
  w.writeHeader(200);
  w.write(bytes);
}

}  // namespace profiles
