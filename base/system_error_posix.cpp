/*
 * Error codes here are errno values, described by strerror.
 */
#include "base/system_error.h"

#include <cerrno>
#include <cstring>

namespace base {

int lastSystemError() { return errno; }

std::string systemErrorText(int code) { return std::strerror(code); }

}  // namespace base
