/*
 * Starts a private Xvfb the first time a display is asked for and points DISPLAY at it. Xvfb picks
 * a free display number itself and writes it to a pipe, so reading that line also waits until the
 * server is up. Without Xvfb, a DISPLAY already in the environment is used as it is.
 */
#include "tests/support/display.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

extern char** environ;

namespace support {
namespace {

class privateDisplay {
 public:
  privateDisplay() {
    if (::access("/usr/bin/Xvfb", X_OK) != 0) return;
    int fds[2];
    if (::pipe(fds) != 0) return;
    std::string fd = std::to_string(fds[1]);
    char* argv[] = {const_cast<char*>("Xvfb"), const_cast<char*>("-displayfd"), fd.data(),
                    const_cast<char*>("-screen"), const_cast<char*>("0"), const_cast<char*>("1920x1080x24"),
                    const_cast<char*>("-nolisten"), const_cast<char*>("tcp"), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // pid_ must be 0 after a failure, as the read loop and the destructor test it.
    if (posix_spawn(&pid_, "/usr/bin/Xvfb", &actions, nullptr, argv, environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    // The parent's write end is closed by now, so the read ends if Xvfb dies without a number.
    // "99\n" becomes ":99".
    std::string number;
    char c;
    while (pid_ && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (!number.empty()) {
      std::string display = ":" + number;
      ::setenv("DISPLAY", display.c_str(), 1);
      ::unsetenv("XAUTHORITY");
      ::unsetenv("WAYLAND_DISPLAY");
    }
  }
  ~privateDisplay() {
    if (!pid_) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  privateDisplay(const privateDisplay&) = delete;
  privateDisplay& operator=(const privateDisplay&) = delete;

 private:
  pid_t pid_ = 0;  // our Xvfb, when started
};

}  // namespace

bool haveDisplay() {
  static privateDisplay display;
  const char* d = std::getenv("DISPLAY");
  return d && *d;
}

}  // namespace support
