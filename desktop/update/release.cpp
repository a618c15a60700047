/*
 * Parses and compares release versions strictly, and hands out the two settings compiled in
 * through macros. A version that does not parse has valid == false and is never newer than
 * another, so malformed input leads to no update.
 */
#include "desktop/update/release.h"

#include <tuple>

namespace desktop {
namespace {

bool canonicalPart(std::string_view part, uint16_t& out) {
  // Five digits at most keep v at or below 99999, so it cannot overflow; "70000" passes here and
  // fails the range check below.
  if (part.empty() || part.size() > 5) return false;
  if (part.size() > 1 && part[0] == '0') return false;
  uint32_t v = 0;
  for (char c : part) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + uint32_t(c - '0');
  }
  if (v > 65535) return false;
  out = uint16_t(v);
  return true;
}

}  // namespace

releaseVersionValue releaseVersion(std::string_view text) {
  releaseVersionValue r;
  uint16_t parts[3];
  size_t start = 0;
  for (int i = 0; i < 3; i++) {
    size_t dot = text.find('.', start);
    bool last = i == 2;
    if (last != (dot == std::string_view::npos)) return {};
    std::string_view part = text.substr(start, last ? std::string_view::npos : dot - start);
    if (!canonicalPart(part, parts[i])) return {};
    start = dot + 1;
  }
  r.valid = true;
  r.major = parts[0];
  r.minor = parts[1];
  r.patch = parts[2];
  return r;
}

bool isNewerRelease(std::string_view candidate, std::string_view current) {
  auto a = releaseVersion(candidate), b = releaseVersion(current);
  if (!a.valid || !b.valid) return false;
  // Compares numerically from the left, so 1.10.0 is higher than 1.9.9.
  return std::tie(a.major, a.minor, a.patch) > std::tie(b.major, b.minor, b.patch);
}

const std::string& defaultPublicInstance() {
  static const std::string url = TARVELO_PUBLIC_INSTANCE;
  return url;
}

const std::string& buildReleaseVersion() {
  static const std::string version = TARVELO_RELEASE_VERSION;
  return version;
}

}  // namespace desktop
