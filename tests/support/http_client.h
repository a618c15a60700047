#pragma once
// A raw HTTP/1.1 client on one loopback TCP connection: sends bytes exactly as given and
// reads answers, so tests control framing, pipelining, slowness and closing.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace support {

struct HttpReply {
  bool ok = false;   // a whole answer was read
  int status = 0;
  std::string head;  // status line and header lines, each ending in "\r\n"
  std::string body;
  // A header's value ("" when absent); the name is compared without case.
  std::string header(const std::string& name) const;
};

class Conn {
 public:
  explicit Conn(int port);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool connected() const;
  void send(const std::string& bytes);
  // Reads until `done` holds on what is buffered, the peer closes, or `timeout` passes;
  // false on timeout.
  bool readUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Reads one answer, waiting at most `limit` for each part of it; `headOnly` skips the body
  // (HEAD requests, 1xx, 204).
  HttpReply read(bool headOnly = false, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // True when the server closed the connection within `timeout`.
  bool closedWithin(std::chrono::milliseconds timeout);
  // Bytes received and not yet taken by read().
  const std::string& pending() const;
  // Reads stop waiting (as on a timeout) soon after `*flag` becomes true: for a caller that knows
  // the server is gone, since a receive on a connection reset by a killed process does not always
  // end by itself (seen under wine).
  void giveUpWhen(const std::atomic<bool>* flag);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One request on a fresh connection to 127.0.0.1:port with "Connection: close"; `extraHeaders`
// are whole header lines, each ending in "\r\n". The answer is awaited for up to two minutes
// (a password hash on a loaded machine takes seconds): a guard against a stuck server only.
// `giveUp`: as Conn::giveUpWhen.
HttpReply httpRequest(int port, const std::string& method, const std::string& target,
                      const std::string& extraHeaders = "", const std::string& body = "",
                      const std::atomic<bool>* giveUp = nullptr);
inline HttpReply httpGet(int port, const std::string& target) { return httpRequest(port, "GET", target); }

// True when a TCP connection to 127.0.0.1:port is accepted.
bool canConnect(int port);

}  // namespace support
