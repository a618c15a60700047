// The HTTP server as it runs: the input is every byte a client sends on one connection
// (then it stops sending); the routes behind the guard echo a body and serve a file with
// ranges. Every answer must be a well-formed HTTP/1.1 status line, and the server must
// close the connection once the client has nothing more to say.
// http_server.options turns off the per-input leak check: the server's threads free a
// connection after the input has returned, which that check would rescan for every input
// (the leak check at exit stays).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>

#include "fuzz/fuzz.h"
#include "server/http/guard.h"
#include "server/http/request.h"
#include "server/http/response.h"
#include "server/http/router.h"
#include "server/http/serve_content.h"
#include "server/http/server.h"

namespace {

struct Running {
  http::Router router;
  std::unique_ptr<http::Server> server;
  sockaddr_in addr{};

  Running() {
    router.handle("POST /echo", [](const http::Request& req, http::Response& w) {
      w.headers().set("Content-Type", "application/octet-stream");
      w.headers().set("X-Host", req.host);
      w.writeHeader(200);
      w.write(req.body);
    });
    router.handle("GET /file", [](const http::Request& req, http::Response& w) {
      static const std::string body(5000, 'x');
      http::serveContent(req, w, "text/plain", body);
    });
    http::GuardOptions g;
    g.contentSecurityPolicy = "default-src 'self'";
    g.listen = "127.0.0.1:8744";
    http::ServerOptions o;
    o.workerThreads = 2;
    // Handlers on the io thread: one thread hand-off less per input, the same parsing.
    o.runOnIoThread = [](const http::Request&) { return true; };
    o.maxBodyBytes = 1 << 16;
    o.maxHeaderBytes = 1 << 14;
    o.readHeaderTimeout = std::chrono::seconds(2);
    o.readTimeout = std::chrono::seconds(2);
    o.idleTimeout = std::chrono::seconds(2);
    server = std::make_unique<http::Server>(http::guard(router.handler(), g), o);
    FUZZ_CHECK(server->listen("127.0.0.1:0").ok());
    server->serveInBackground();
    std::string a = server->address();
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(std::stoi(a.substr(a.rfind(':') + 1))));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  }
};

// poll() for up to 30 s. libFuzzer's timeout alarm can interrupt the wait (any thread may
// take the signal); that is not an answer, so the wait goes on for the time left.
int pollLong(pollfd& p) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    int n = poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
    if (n >= 0 || errno != EINTR) return n;
  }
}

// A connect the alarm interrupted goes on by itself: wait for it and take its result.
bool connectTo(int fd, const sockaddr_in& addr) {
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return true;
  if (errno != EINTR) return false;
  pollfd p{fd, POLLOUT, 0};
  if (pollLong(p) != 1) return false;
  int error = 0;
  socklen_t len = sizeof error;
  return getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Running* running = new Running();  // lives for the process
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  FUZZ_CHECK(fd >= 0);
  FUZZ_CHECK(connectTo(fd, running->addr));
  size_t sent = 0;
  std::string answers;
  char buf[65536];
  // Send while reading, so a large answer cannot block the server's writes.
  while (sent < size) {
    pollfd p{fd, POLLIN | POLLOUT, 0};
    FUZZ_CHECK(pollLong(p) == 1);
    if (p.revents & POLLIN) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // the server gave up on the request
      answers.append(buf, n);
    } else if (p.revents & POLLOUT) {
      ssize_t n = send(fd, data + sent, size - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      sent += n;
    } else {
      break;
    }
  }
  shutdown(fd, SHUT_WR);
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    FUZZ_CHECK(pollLong(p) == 1);  // the server must close soon after the input ends
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    answers.append(buf, n);
  }
  close(fd);
  if (!answers.empty()) {
    FUZZ_CHECK(answers.rfind("HTTP/1.1 ", 0) == 0 || answers.rfind("HTTP/1.0 ", 0) == 0);
    FUZZ_CHECK(answers.find("\r\n\r\n") != std::string::npos);
  }
  return 0;
}
