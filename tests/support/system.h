#pragma once
// Small system calls the tests make, the same on every system: environment variables, the
// local time zone, permission bits, pipes.
#include <string>
#include <string_view>

namespace support {

void setEnv(const std::string& name, const std::string& value);
void unsetEnv(const std::string& name);

// Sets TZ to a POSIX zone string ("UTC", "<-03>3", "<+0530>-5:30") and makes the C library
// read it again. On Windows the C runtime knows only the "ABC3" form: angle-bracketed names
// are replaced by a three-letter one.
void setTimeZone(const std::string& posixZone);
// Restores TZ to `previous` (unset when empty) and rereads it.
void restoreTimeZone(const std::string& previous, bool had);

// The permission bits of `path` (0600...), or -1 where the system has none (Windows).
int permissionBits(const std::string& path);

// A pipe of two file descriptors (binary on Windows); false on failure.
bool makePipe(int fds[2]);

// Writing to a pipe nobody reads fails with an error instead of ending the process
// (SIGPIPE ignored; Windows has no such signal).
void ignoreBrokenPipe();

// The line end of text a program writes to its standard error: "\n", and "\r\n" on Windows
// (text mode).
extern const std::string_view kTextLineEnd;

// The error the program reports when its data file `path` is a folder: reading fails on
// POSIX, opening already on Windows.
std::string folderReadError(const std::string& path);

}  // namespace support
