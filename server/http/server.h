#pragma once
// The network server: an io thread pool does all socket I/O, a worker pool runs the
// handlers, so a handler that blocks never stalls reading or writing.
// Timeouts: read-header 5 s, whole request 10 s, write 10 s after the headers, idle 60 s.
// Framing: a body is delimited by Content-Length or by exactly "Transfer-Encoding: chunked";
// any other transfer coding is answered 501, a repeated or mixed one 400, and the
// connection is closed. A request with more than one Host or an invalid Host gets 400.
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
  // The largest body a request may carry, decided from its head (method, target and
  // headers; no body yet) and never above maxBodyBytes. A larger Content-Length is
  // answered 413 before any body byte is read; a chunked body is cut off with 413 when it
  // grows past it. Empty: maxBodyBytes for every request.
  std::function<size_t(const Request&)> bodyLimit;
  // Bytes of request bodies held at once over all connections, from the head of a
  // request until its handler is done (a chunked body counts with its limit). A request
  // whose body does not fit is answered 503 and its connection closed.
  size_t maxBodyBytesInFlight = 64 * 1024 * 1024;
  size_t maxHeaderBytes = 1 << 20;
  // Bytes of unfinished request heads held at once over all connections (the buffers
  // holding them take at most about twice that). Past it the connections holding the most
  // are closed, largest first: with 431 when their request line is complete, without an
  // answer otherwise. A connection whose head is complete (answered or reading a body)
  // never counts.
  size_t maxHeaderBytesInFlight = 16 * 1024 * 1024;
  // Connections open at once; 0: the descriptor limit (base::descriptorLimit) less
  // connectionReserve, kept for data files, the listener and outgoing requests. At the
  // bound a new connection closes the one idle longest between requests; with none idle it
  // is refused (accepted and closed at once). Accepting never stops.
  size_t maxConnections = 0;
  size_t connectionReserve = 256;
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
