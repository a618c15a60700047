/*
 * Runs a program with its stdin, stdout and stderr on pipes, feeds it the given input and collects
 * what it prints. The constructor starts one thread for writing and two for reading; the readers
 * append to shared strings under a mutex and signal a condition variable on which the waiting
 * calls sleep. Both wait() and kill() go through finishReading(), which joins the threads and
 * closes the read ends, and only then is a started child marked exited. From then on the output is
 * final and is handed out without the lock.
 */
#include "tests/support/child.h"

#include <windows.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/wide_text.h"

namespace support {

namespace {

// One argument quoted the way CommandLineToArgvW reads it back.
std::wstring quote(const std::wstring& arg) {
  // An empty argument still needs quotes, or it would vanish from the command line.
  if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  size_t slashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      slashes++;
      continue;
    }
    // Backslashes are escapes only in front of a quote: one backslash and a quote come out as
    // three backslashes and a quote, while the one in C:\dir stays single.
    if (c == L'"') out.append(slashes * 2 + 1, L'\\');
    else out.append(slashes, L'\\');
    slashes = 0;
    out.push_back(c);
  }
  out.append(slashes * 2, L'\\');
  out.push_back(L'"');
  return out;
}

}  // namespace

struct Child::Impl {
  HANDLE process = nullptr;
  HANDLE outRead = nullptr, errRead = nullptr, inWrite = nullptr;
  // exited is set after the readers are joined, so it also means that out and err are final.
  bool exited = false, crashed = false;
  std::string input;
  std::thread writer, outReader, errReader;
  std::mutex mu;
  std::condition_variable cv;
  std::string out, err;  // guarded by mu
  int open = 0;          // pipes still being read; guarded by mu
  // Copies that out() and err() hand out while the readers may still append.
  std::string outSoFar, errSoFar;

  std::atomic<bool> stopReading{false};

  // Polls the pipe so that the reader can be told to stop (a grandchild may hold it open).
  void read(HANDLE h, std::string& into) {
    char buf[8192];
    while (!stopReading) {
      DWORD avail = 0;
      if (!PeekNamedPipe(h, nullptr, 0, nullptr, &avail, nullptr)) break;  // closed
      if (avail == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      // Asking for no more than avail keeps ReadFile from blocking, so a change of stopReading is
      // seen soon.
      DWORD got = 0;
      if (!ReadFile(h, buf, sizeof buf < avail ? sizeof buf : avail, &got, nullptr) || got == 0) break;
      std::lock_guard lock(mu);
      into.append(buf, got);
      cv.notify_all();
    }
    // Reached however the loop ended, so waiters wake up even when the text they want never came.
    std::lock_guard lock(mu);
    open--;
    cv.notify_all();
  }

  // Takes what the pipes already hold, without waiting: all the child wrote before it ended is
  // there, however late a reader thread got to run on a loaded machine.
  void takeLeftovers() {
    char buf[8192];
    for (auto [h, into] : {std::pair{outRead, &out}, std::pair{errRead, &err}}) {
      // A grandchild that keeps writing could hold this loop; 1 MiB is more than any test reads.
      for (int n = 0; h && n < 128; n++) {
        DWORD avail = 0, got = 0;
        if (!PeekNamedPipe(h, nullptr, 0, nullptr, &avail, nullptr) || avail == 0) break;
        if (!ReadFile(h, buf, sizeof buf < avail ? sizeof buf : avail, &got, nullptr) || got == 0) break;
        std::lock_guard lock(mu);
        into->append(buf, got);
      }
    }
  }

  // grace bounds only the wait for both pipes to close. The read handles are closed after the
  // joins because the readers use them until then. A second call finds no thread to join and null
  // handles, so it changes nothing.
  void finishReading(std::chrono::milliseconds grace) {
    {
      std::unique_lock lock(mu);
      cv.wait_for(lock, grace, [this] { return open == 0; });
    }
    stopReading = true;
    if (outReader.joinable()) outReader.join();
    if (errReader.joinable()) errReader.join();
    takeLeftovers();
    if (outRead) CloseHandle(outRead), outRead = nullptr;
    if (errRead) CloseHandle(errRead), errRead = nullptr;
    if (writer.joinable()) writer.join();
  }
};

Child::Child(const std::string& binary, const std::vector<std::string>& args,
             const std::map<std::string, std::string>& env, const std::string& input)
    : impl_(std::make_unique<Impl>()) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE inRead, outWrite, errWrite;
  if (!CreatePipe(&inRead, &impl_->inWrite, &inherit, 0)) return;
  CreatePipe(&impl_->outRead, &outWrite, &inherit, 0);
  CreatePipe(&impl_->errRead, &errWrite, &inherit, 0);
  // The parent's ends must not be inherited: a child holding the write end of its own stdin would
  // never see the end of its input.
  SetHandleInformation(impl_->inWrite, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(impl_->outRead, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(impl_->errRead, HANDLE_FLAG_INHERIT, 0);

  std::wstring command = quote(base::widen(binary));
  for (const std::string& a : args) command += L" " + quote(base::widen(a));
  // The environment block: sorted NAME=value strings, each ended by a zero, then a zero.
  std::wstring block;
  for (const auto& [k, v] : env) block += base::widen(k + "=" + v) + L'\0';
  // programs need SystemRoot to start on Windows
  if (!env.count("SystemRoot")) {
    wchar_t root[MAX_PATH];
    DWORD n = GetEnvironmentVariableW(L"SystemRoot", root, MAX_PATH);
    // On success n leaves out the final zero; when the buffer is too small it is the size needed,
    // which the upper bound rejects.
    if (n > 0 && n < MAX_PATH) block += L"SystemRoot=" + std::wstring(root, n) + L'\0';
  }
  block += L'\0';

  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = inRead;
  si.hStdOutput = outWrite;
  si.hStdError = errWrite;
  PROCESS_INFORMATION pi{};
  // CreateProcessW may write into the command line, so it gets a mutable buffer. On failure
  // process stays null, which is what started() reports.
  if (CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW,
                     block.data(), nullptr, &si, &pi)) {
    impl_->process = pi.hProcess;
    CloseHandle(pi.hThread);
  }
  // While the parent held these write ends, the pipes would never look closed to the readers and
  // open could not drop to 0.
  CloseHandle(inRead);
  CloseHandle(outWrite);
  CloseHandle(errWrite);
  impl_->input = input;
  // Set before the readers start, since each subtracts 1 when it ends.
  impl_->open = 2;
  // Writing has its own thread because a large input blocks once the pipe is full. Closing the
  // write end tells the child that its input is over, at once when input is empty.
  impl_->writer = std::thread([impl = impl_.get()] {
    std::string_view left = impl->input;
    while (!left.empty()) {
      DWORD n = 0;
      if (!WriteFile(impl->inWrite, left.data(), static_cast<DWORD>(left.size()), &n, nullptr) || n == 0) break;
      left.remove_prefix(n);
    }
    CloseHandle(impl->inWrite);
  });
  impl_->outReader = std::thread([impl = impl_.get()] { impl->read(impl->outRead, impl->out); });
  impl_->errReader = std::thread([impl = impl_.get()] { impl->read(impl->errRead, impl->err); });
}

Child::~Child() { kill(); }

bool Child::started() const { return impl_->process != nullptr; }

// Gives "" when no full line came in time or before the pipes closed; "ready\r\nmore" gives
// "ready".
std::string Child::firstLine(double seconds) {
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait_for(lock, std::chrono::duration<double>(seconds),
                     [this] { return impl_->open == 0 || impl_->out.find('\n') != std::string::npos; });
  size_t nl = impl_->out.find('\n');
  std::string line = nl == std::string::npos ? std::string() : impl_->out.substr(0, nl);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// Returns all output so far, also on timeout, so the caller must check for the text itself.
std::string Child::waitForOutput(const std::string& text, double seconds) {
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait_for(lock, std::chrono::duration<double>(seconds),
                     [&] { return impl_->open == 0 || impl_->out.find(text) != std::string::npos; });
  return impl_->out;
}

// The exit code is given once: a later call returns -1, as do a timeout (which kills the child), a
// crash and a child that never started.
int Child::wait(double seconds) {
  if (!started()) {
    kill();
    return -1;
  }
  if (impl_->exited) return -1;
  DWORD ms = static_cast<DWORD>(seconds * 1000);
  if (WaitForSingleObject(impl_->process, ms) != WAIT_OBJECT_0) {
    kill();
    return -1;
  }
  DWORD code = 0;
  GetExitCodeProcess(impl_->process, &code);
  impl_->finishReading(std::chrono::seconds(2));
  impl_->exited = true;
  // exception codes (0xC0000005...) are crashes
  if (code >= 0xC0000000u) {
    impl_->crashed = true;
    return -1;
  }
  return static_cast<int>(code);
}

bool Child::crashed() const { return impl_->crashed; }

void Child::kill() {
  if (impl_->process && !impl_->exited) {
    TerminateProcess(impl_->process, 137);
    WaitForSingleObject(impl_->process, INFINITE);
    impl_->finishReading(std::chrono::milliseconds(200));
    impl_->exited = true;
  }
  // Needed for a child that never started, whose threads run all the same; otherwise it finds the
  // work done.
  impl_->finishReading(std::chrono::milliseconds(200));
  if (impl_->process) CloseHandle(impl_->process), impl_->process = nullptr;
}

// Before the exit the reference is to a snapshot, which the next call overwrites.
const std::string& Child::out() const {
  if (impl_->exited) return impl_->out;
  std::lock_guard lock(impl_->mu);
  impl_->outSoFar = impl_->out;
  return impl_->outSoFar;
}

const std::string& Child::err() const {
  if (impl_->exited) return impl_->err;
  std::lock_guard lock(impl_->mu);
  impl_->errSoFar = impl_->err;
  return impl_->errSoFar;
}

void Child::sendSignal(int) {}

}  // namespace support
