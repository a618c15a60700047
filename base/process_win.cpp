/*
 * Process setup, shutdown and measurement on Windows. Console events end the process from the
 * handler itself, so a stop callback is dropped unrun and the stop signal stays 0. The memory
 * tuning calls do nothing, and a failed measurement reads as 0.
 */
#include "base/process.h"

#include <windows.h>
#include <shellapi.h>
#include <psapi.h>
#include <fcntl.h>
#include <io.h>

#include <cstdlib>

#include "base/wide_text.h"

namespace base {

namespace {

BOOL WINAPI onConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // 130 = 128 + SIGINT, what a shell reports for a server stopped with Ctrl+C
      TerminateProcess(GetCurrentProcess(), 130);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

void prepareProcess() { SetConsoleCtrlHandler(onConsoleEvent, TRUE); }

void onStopSignal(std::function<void()>) {}

int stopSignal() { return 0; }

void endWithSignal(int sig) { std::_Exit(128 + sig); }

std::vector<std::string> programArguments(int, char**) {
  std::vector<std::string> out;
  int n = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &n);
  // A failed split looks to the caller like a command line without arguments.
  if (!argv) return out;
  for (int i = 1; i < n; i++) out.push_back(narrow(argv[i]));
  // The array and its strings are one block, so a single call frees both, once narrow has read
  // them.
  LocalFree(argv);
  return out;
}

void setBinaryMode(int fd) { _setmode(fd, _O_BINARY); }

void keepFreedMemory() {}

void releaseFreedMemory() {}

size_t descriptorLimit() { return 16384; }

size_t residentMemoryBytes() {
  PROCESS_MEMORY_COUNTERS c{};
  c.cb = sizeof c;
  if (!K32GetProcessMemoryInfo(GetCurrentProcess(), &c, sizeof c)) return 0;
  return c.WorkingSetSize;
}

double cpuSeconds() {
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return 0;
  auto seconds = [](const FILETIME& t) {
    // FILETIME counts 100-nanosecond units in two halves. The high half is widened before the
    // shift, which would otherwise overflow 32 bits; 25,000,000 units give 2.5 seconds.
    return static_cast<double>((static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime) / 1e7;
  };
  return seconds(kernel) + seconds(user);
}

}  // namespace base
