#include "tests/support/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace support {

struct Child::Impl {
  pid_t pid = -1;
  int outFd = -1, errFd = -1, inFd = -1;
  bool exited = false, crashed = false;
  std::string input;
  std::thread writer, reader;
  std::atomic<bool> stopReading{false};
  std::mutex mu;
  std::condition_variable cv;
  std::string out, err;  // guarded by mu
  bool drained = false;  // both pipes closed; guarded by mu
  std::string outSoFar, errSoFar;  // copies handed out while the process runs

  // Collects both pipes until they close (or the reader is told to stop), so a chatty child
  // never blocks on a full pipe.
  void read() {
    char buf[8192];
    while (!stopReading && (outFd >= 0 || errFd >= 0)) {
      pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
      if (::poll(fds, 2, 50) <= 0) continue;
      int* owners[2] = {&outFd, &errFd};
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
        std::lock_guard lock(mu);
        if (got > 0) {
          (i == 0 ? out : err).append(buf, static_cast<size_t>(got));
        } else {
          ::close(*owners[i]);
          *owners[i] = -1;
        }
        cv.notify_all();
      }
    }
    std::lock_guard lock(mu);
    drained = true;
    cv.notify_all();
  }

  // Takes what the pipes already hold, without waiting: all the child wrote before it ended is
  // there, however late the reader thread got to run on a loaded machine.
  void takeLeftovers() {
    char buf[8192];
    for (int* fd : {&outFd, &errFd}) {
      // A grandchild that keeps writing could hold this loop; 1 MiB is more than any test reads.
      for (int n = 0; *fd >= 0 && n < 128; n++) {
        pollfd p{*fd, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR))) break;
        ssize_t got = ::read(*fd, buf, sizeof buf);
        if (got <= 0) {
          ::close(*fd);
          *fd = -1;
          break;
        }
        std::lock_guard lock(mu);
        (fd == &outFd ? out : err).append(buf, static_cast<size_t>(got));
      }
    }
  }

  // Lets the reader take what is left; a grandchild may hold the pipes open, so not forever.
  void finishReading(std::chrono::milliseconds grace) {
    {
      std::unique_lock lock(mu);
      cv.wait_for(lock, grace, [this] { return drained; });
    }
    stopReading = true;
    if (reader.joinable()) reader.join();
    if (writer.joinable()) writer.join();
    takeLeftovers();
    if (outFd >= 0) ::close(outFd), outFd = -1;
    if (errFd >= 0) ::close(errFd), errFd = -1;
  }
};

Child::Child(const std::string& binary, const std::vector<std::string>& args,
             const std::map<std::string, std::string>& env, const std::string& input)
    : impl_(std::make_unique<Impl>()) {
  ::signal(SIGPIPE, SIG_IGN);  // a child that stops reading its input must not end the test
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]), ::close(in[1]);
    return;
  }
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(in[0]), ::close(in[1]), ::close(out[0]), ::close(out[1]);
    return;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  std::vector<std::string> argStore{binary};
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore;
  for (auto& [k, v] : env) envStore.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  if (posix_spawn(&impl_->pid, binary.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) impl_->pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  impl_->outFd = out[0];
  impl_->errFd = err[0];
  impl_->inFd = in[1];
  impl_->input = input;
  // Standard input is fed from a thread of its own so that a large input cannot block anyone.
  impl_->writer = std::thread([impl = impl_.get()] {
    std::string_view left = impl->input;
    while (!left.empty()) {
      ssize_t n = ::write(impl->inFd, left.data(), left.size());
      if (n <= 0) break;  // the child stopped reading
      left.remove_prefix(static_cast<size_t>(n));
    }
    ::close(impl->inFd);
  });
  impl_->reader = std::thread([impl = impl_.get()] { impl->read(); });
}

Child::~Child() { kill(); }

bool Child::started() const { return impl_->pid > 0; }

std::string Child::firstLine(double seconds) {
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait_for(lock, std::chrono::duration<double>(seconds),
                     [this] { return impl_->drained || impl_->out.find('\n') != std::string::npos; });
  size_t nl = impl_->out.find('\n');
  return nl == std::string::npos ? std::string() : impl_->out.substr(0, nl);
}

std::string Child::waitForOutput(const std::string& text, double seconds) {
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait_for(lock, std::chrono::duration<double>(seconds),
                     [&] { return impl_->drained || impl_->out.find(text) != std::string::npos; });
  return impl_->out;
}

int Child::wait(double seconds) {
  if (!started()) {
    kill();
    return -1;
  }
  if (impl_->exited) return -1;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    int st = 0;
    if (::waitpid(impl_->pid, &st, WNOHANG) == impl_->pid) {
      impl_->finishReading(std::chrono::seconds(2));
      impl_->exited = true;
      if (WIFEXITED(st)) return WEXITSTATUS(st);
      impl_->crashed = true;
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill();
  return -1;
}

bool Child::crashed() const { return impl_->crashed; }

void Child::sendSignal(int sig) {
  if (impl_->pid > 0 && !impl_->exited) ::kill(impl_->pid, sig);
}

void Child::kill() {
  if (impl_->pid > 0 && !impl_->exited) {
    ::kill(impl_->pid, SIGKILL);
    int st = 0;
    ::waitpid(impl_->pid, &st, 0);
    impl_->finishReading(std::chrono::milliseconds(200));
    impl_->exited = true;
  }
  impl_->finishReading(std::chrono::milliseconds(200));
}

// Once the process has ended the reader is done and the text stays as it is; before that a
// copy is taken under the lock.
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

}  // namespace support
