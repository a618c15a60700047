#pragma once
// What the program's entry point sets up before anything else (process_posix.cpp,
// process_win.cpp).
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace base {

// POSIX: a closed peer (socket or the stdio parent) becomes an error to report instead of
// a SIGPIPE that kills, and the soft limit on open descriptors is raised to the hard one. Windows: Ctrl+C, Ctrl+Break and closing the console end the
// process at once, as SIGINT does on Linux (data files are always replaced whole).
void prepareProcess();

// POSIX: the first SIGINT or SIGTERM runs `stop` once, on a thread of its own, so the program
// can end cleanly (a second one ends it at once); stopSignal() then gives that signal, and
// endWithSignal() ends the process by it, as it would have ended without the handler. Windows:
// nothing (console events end the process at once) and stopSignal() stays 0.
void onStopSignal(std::function<void()> stop);
int stopSignal();
[[noreturn]] void endWithSignal(int sig);

// The command-line arguments after the program name, in UTF-8. On Windows they are read
// from GetCommandLineW, so non-ASCII paths survive whatever the ANSI code page is.
std::vector<std::string> programArguments(int argc, char** argv);

// Makes a standard stream carry bytes unchanged (Windows' text mode turns "\n" into
// "\r\n"); nothing to do on POSIX.
void setBinaryMode(int fd);

// Lets the allocator keep freed memory for reuse instead of handing it back to the system
// after every request (glibc's trim and mmap thresholds), and bounds the number of glibc
// arenas to the cores (two to four) so that kept memory does not multiply with threads.
// The Windows heap needs nothing.
void keepFreedMemory();

// Hands memory the allocator keeps free back to the system (glibc's malloc_trim). It walks
// the whole heap: for a worker thread, after a burst has ended. Nothing on Windows.
void releaseFreedMemory();

// How many descriptors the process may hold open: the soft RLIMIT_NOFILE on POSIX; on
// Windows, which has no such limit for sockets, a fixed 16,384 so the server keeps the same
// bound on connections.
size_t descriptorLimit();

// The process's resident memory in bytes (0 when unknown) and the CPU time it has used,
// user plus system, in seconds: /proc/self/statm and getrusage; GetProcessMemoryInfo and
// GetProcessTimes on Windows.
size_t residentMemoryBytes();
double cpuSeconds();

}  // namespace base
