/*
 * Implements the test helpers with POSIX calls. Time zone changes go through the environment and
 * then tzset, without which the C library could keep using the old zone.
 */
#include "tests/support/system.h"

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <ctime>

namespace support {

void setEnv(const std::string& name, const std::string& value) { ::setenv(name.c_str(), value.c_str(), 1); }
void unsetEnv(const std::string& name) { ::unsetenv(name.c_str()); }

void setTimeZone(const std::string& posixZone) {
  setEnv("TZ", posixZone);
  ::tzset();
}

void restoreTimeZone(const std::string& previous, bool had) {
  // An existing but empty TZ is set back to empty; `had` tells it from an absent one.
  if (had) setEnv("TZ", previous);
  else unsetEnv("TZ");
  ::tzset();
}

int permissionBits(const std::string& path) {
  struct stat st {};
  // A failed stat gives -2, distinct from the -1 that means the system has no permission bits.
  if (::stat(path.c_str(), &st) != 0) return -2;
  return static_cast<int>(st.st_mode & 0777);
}

bool makePipe(int fds[2]) { return ::pipe(fds) == 0; }

void ignoreBrokenPipe() { ::signal(SIGPIPE, SIG_IGN); }

const std::string_view kTextLineEnd = "\n";

std::string folderReadError(const std::string& path) { return "read " + path + ": Is a directory"; }

}  // namespace support
