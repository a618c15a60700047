/*
 * Only the exact text "true" counts; an unset variable gives false.
 */
#include "tests/support/display.h"

#include <cstdlib>
#include <string>

namespace support {

bool inCi() {
  const char* ci = std::getenv("CI");
  return ci && std::string(ci) == "true";
}

}  // namespace support
