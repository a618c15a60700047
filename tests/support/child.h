#pragma once
// Runs an executable as a child process with exactly the given environment, feeding its
// standard input and collecting its standard output and error.
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace support {

class Child {
 public:
  // Starts `binary args...`; standard input receives `input` and is then closed.
  Child(const std::string& binary, const std::vector<std::string>& args,
        const std::map<std::string, std::string>& env, const std::string& input = "");
  ~Child();  // kills the process when it still runs
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const;

  // The time limits below only keep a stuck child from holding a test for good: a loaded
  // machine can take many seconds to start a process, so they are generous.

  // Reads standard output until it holds a full line, the output ends or `seconds` pass; gives
  // the first line ("" when none came).
  std::string firstLine(double seconds = 120);
  // Reads standard output until it holds `text`, the output ends or `seconds` pass; gives the
  // output so far.
  std::string waitForOutput(const std::string& text, double seconds = 120);

  // Waits for the process to end (killing it after `seconds`) and gives its exit status, or -1
  // when it had to be killed or ended abnormally (a signal, a crash).
  int wait(double seconds = 120);
  // After wait(): the process ended abnormally on its own (not killed for the time limit).
  bool crashed() const;
  // Ends the process now (when it still runs) and waits for it.
  void kill();
  // POSIX: sends `sig` to the process (when it still runs). Windows: nothing.
  void sendSignal(int sig);

  // What the process wrote: all of it once it has ended (wait(), kill()), so far before that.
  const std::string& out() const;
  const std::string& err() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace support
