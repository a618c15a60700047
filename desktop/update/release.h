#pragma once
// Release versions ("major.minor.patch") and the build settings the desktop shell reads.
#include <cstdint>
#include <string>
#include <string_view>

namespace desktop {

struct releaseVersionValue {
  bool valid = false;
  uint16_t major = 0, minor = 0, patch = 0;
};

// Exactly three dot-separated decimal numbers, each 0..65535 in canonical form
// ("", "+1", "-0", "01" and "1e3" are invalid parts).
releaseVersionValue releaseVersion(std::string_view text);

// True only when both versions are valid and `candidate` is higher than `current`.
bool isNewerRelease(std::string_view candidate, std::string_view current);

// Build settings: the default public instance URL (https, ending in "/") and the release version.
const std::string& defaultPublicInstance();
const std::string& buildReleaseVersion();

}  // namespace desktop
