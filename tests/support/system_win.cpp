/*
 * Implements the test helpers with the Windows C runtime, reshaping POSIX zone strings into a form
 * it can read before setting TZ.
 */
#include "tests/support/system.h"

#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <cstdlib>
#include <ctime>

#include "base/system_error.h"

namespace support {

void setEnv(const std::string& name, const std::string& value) { _putenv_s(name.c_str(), value.c_str()); }
// The runtime removes a variable when given an empty value.
void unsetEnv(const std::string& name) { _putenv_s(name.c_str(), ""); }

void setTimeZone(const std::string& posixZone) {
  std::string zone;
  for (size_t i = 0; i < posixZone.size(); i++) {
    if (posixZone[i] == '<') {
      size_t end = posixZone.find('>', i);
      if (end == std::string::npos) break;
      // "<-03>3" becomes "TZX3" and "<+0530>-5:30" becomes "TZX-5:30"; the offset after the
      // bracket is kept.
      zone += "TZX";
      // Leaves i on '>', which the loop's increment then skips.
      i = end;
    } else {
      zone += posixZone[i];
    }
  }
  // A bare name has no offset, so "UTC" becomes "UTC0".
  if (zone.find_first_of("0123456789") == std::string::npos) zone += "0";
  setEnv("TZ", zone);
  _tzset();
}

void restoreTimeZone(const std::string& previous, bool had) {
  if (had) setEnv("TZ", previous);
  else unsetEnv("TZ");
  _tzset();
}

int permissionBits(const std::string&) { return -1; }

bool makePipe(int fds[2]) { return _pipe(fds, 1 << 16, _O_BINARY) == 0; }

void ignoreBrokenPipe() {}

const std::string_view kTextLineEnd = "\r\n";

std::string folderReadError(const std::string& path) {
  return "open " + path + ": " + base::systemErrorText(ERROR_ACCESS_DENIED);
}

}  // namespace support
