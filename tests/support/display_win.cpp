#include "tests/support/display.h"

namespace support {

// The Windows test programs hold no X window tests.
bool haveDisplay() { return false; }

}  // namespace support
