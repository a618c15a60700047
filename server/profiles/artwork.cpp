// Picture rules: header dimensions first, then a full decode that must succeed.
#include <cstring>

#include "base/codec.h"
#include "server/http/response.h"
#include "server/http/sniff.h"
#include "server/profiles/jpeg_scans.h"
#include "server/profiles/picture_decode.h"
#include "server/profiles/profile.h"

namespace profiles {
namespace {

bool isPNG(std::string_view b) {
  // The size test must come first, since memcmp reads eight bytes whatever the length of the
  // input.
  static const unsigned char sig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  return b.size() >= 8 && std::memcmp(b.data(), sig, 8) == 0;
}

bool isJPEG(std::string_view b) {
  return b.size() >= 3 && static_cast<unsigned char>(b[0]) == 0xff &&
         static_cast<unsigned char>(b[1]) == 0xd8 && static_cast<unsigned char>(b[2]) == 0xff;
}

}  // namespace

// The format is chosen by the leading bytes, not by anything the client declares, and the cheap
// tests run before the decoders.
bool validPicture(std::string_view bytes, size_t maxBytes) {
  if (bytes.empty() || bytes.size() > maxBytes) return false;
  if (isPNG(bytes)) return decodesAsPNG(bytes);
  // Counting stops at kMaxJPEGScans + 1, so a result of 101 means "more than 100" and the decoder
  // is not started.
  if (isJPEG(bytes)) return jpegScanCount(bytes) <= kMaxJPEGScans && decodesAsJPEG(bytes);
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

checkedArtwork checkPictures(const std::optional<std::string>& icon,
                             const std::optional<std::string>& cover) {
  checkedArtwork out;
  if (icon) {
    // The optional is filled before the check so that a removal ends as a present but empty
    // string, which applyPictures tells apart from nullopt (keep). The "" passed as the current
    // picture is never used, because a request is present.
    out.icon.emplace();
    if (!updatePicture("", icon, kIconBytes, *out.icon)) return checkedArtwork{false, {}, {}};
  }
  if (cover) {
    out.cover.emplace();
    if (!updatePicture("", cover, kCoverBytes, *out.cover)) return checkedArtwork{false, {}, {}};
  }
  return out;
}

// Cannot refuse anything, so it can run under a lock after checkPictures has done the slow work
// outside it. It builds a new value and leaves `current` alone.
artwork applyPictures(const artwork& current, const checkedArtwork& checked) {
  artwork next;
  next.Icon = checked.icon ? *checked.icon : current.Icon;
  next.Cover = checked.cover ? *checked.cover : current.Cover;
  return next;
}

bool update(const artwork& current, const std::optional<std::string>& icon,
            const std::optional<std::string>& cover, artwork& out) {
  checkedArtwork checked = checkPictures(icon, cover);
  if (!checked.ok) return false;
  // Assigned only once both pictures have passed, so a bad cover does not let a good icon through.
  out = applyPictures(current, checked);
  return true;
}

void serveArtwork(http::Response& w, std::string_view bytes) {
  if (bytes.empty()) {
    w.writeHeader(404);
    return;
  }
  w.headers().set("Content-Type", http::sniffContentType(bytes));
  // A caller that wants another cache policy must set it before calling.
  if (!w.headers().has("Cache-Control")) w.headers().set("Cache-Control", "private, max-age=86400");
  w.writeHeader(200);
  w.write(bytes);
}

}  // namespace profiles
