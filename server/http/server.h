#pragma once
// The network server: an io thread pool does all socket I/O, a worker pool runs the
// handlers, so a handler that blocks never stalls reading or writing.
// Timeouts: read-header 5 s, whole request 10 s, write 10 s after the headers, idle 60 s.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/status.h"
#include "server/http/router.h"

namespace http {

struct ServerOptions {
  int ioThreads = 1;
  int workerThreads = 8;       // handler threads kept at all times
  int maxWorkerThreads = 256;  // more are started while every one is busy (blocked handlers)
  size_t maxBodyBytes = 8 * 1024 * 1024;  // hard cap on request bodies read from the wire
  size_t maxHeaderBytes = 1 << 20;
  // Time limits (tests shorten them). The read limits run from the first byte of a
  // request (from the accept for the first one); the write limit from the end of its headers.
  std::chrono::milliseconds readHeaderTimeout{5000};
  std::chrono::milliseconds readTimeout{10000};
  std::chrono::milliseconds writeTimeout{10000};
  std::chrono::milliseconds idleTimeout{60000};  // waiting for the next request on a kept connection
  // Requests for which this answers true run their handler on the io thread that read
  // them, without the hand-off to the worker pool. Only for handlers that never block
  // (answers held in memory). Empty: every request goes to the pool.
  std::function<bool(const Request&)> runOnIoThread;
};

class Server {
 public:
  Server(Handler handler, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens on "host:port" (port 0 picks one).
  base::Status listen(const std::string& address);
  // "ip:port" actually bound; valid after listen.
  std::string address() const;
  // Serves until close(); returns an error when serving fails.
  base::Status serve();
  // Starts serving on background threads and returns at once.
  void serveInBackground();
  // Closes listeners and every open connection at once.
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace http
