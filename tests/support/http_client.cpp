/*
 * Sends raw bytes over one loopback socket and splits what comes back into replies. Received bytes
 * collect in one buffer: readUntil() fills it until a condition holds, and read() cuts one reply
 * off its front, leaving the rest for the next call. Asynchronous reads on a private io_context,
 * run by the calling thread, give each wait a time limit.
 */
#include "tests/support/http_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cctype>

namespace support {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

std::string HttpReply::header(const std::string& name) const {
  auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  std::string low = lower(head);
  // The leading line break ties the match to the start of a line. Lowering keeps the length, so
  // positions found in low also fit head.
  std::string key = "\r\n" + lower(name) + ":";
  auto at = low.find(key);
  if (at == std::string::npos) return "";
  auto start = at + key.size();
  std::string v = head.substr(start, low.find("\r\n", start) - start);
  while (!v.empty() && v.front() == ' ') v.erase(v.begin());
  return v;
}

struct Conn::Impl {
  asio::io_context io;
  tcp::socket socket{io};
  bool connected = false;
  bool eof = false;
  const std::atomic<bool>* giveUp = nullptr;
  std::string buf;
  char chunk[65536];

  // One read of what arrives within `left`; false on timeout.
  bool readSome(std::chrono::milliseconds left) {
    bool done = false;
    socket.async_read_some(asio::buffer(chunk), [&](boost::system::error_code ec, size_t n) {
      done = true;
      if (n > 0) buf.append(chunk, n);
      // An abort comes from the cancel below, not from the peer; every other error, a reset
      // included, counts as the end.
      if (ec && ec != asio::error::operation_aborted) eof = true;
    });
    io.restart();
    io.run_for(left);
    if (done) return true;
    // The handler refers to the local done, so it must have run before this returns.
    socket.cancel();
    io.restart();
    io.run();
    return false;
  }
};

Conn::Conn(int port) : impl_(std::make_unique<Impl>()) {
  boost::system::error_code ec;
  impl_->socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)), ec);
  impl_->connected = !ec;
}

Conn::~Conn() = default;

bool Conn::connected() const { return impl_->connected; }

void Conn::send(const std::string& bytes) {
  boost::system::error_code ec;
  asio::write(impl_->socket, asio::buffer(bytes), ec);
}

// True also when the peer closed or never connected, so callers check their condition again
// afterwards.
bool Conn::readUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (impl_->eof || !impl_->connected) return true;
    if (impl_->giveUp && impl_->giveUp->load()) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // Short slices let the flag be noticed within about 200 ms.
    if (impl_->giveUp) left = std::min(left, std::chrono::milliseconds(200));
    impl_->readSome(left);
  }
  return true;
}

HttpReply Conn::read(bool headOnly, std::chrono::milliseconds limit) {
  HttpReply r;
  std::string& buf = impl_->buf;
  if (!readUntil([&] { return buf.find("\r\n\r\n") != std::string::npos; }, limit)) return r;
  size_t end = buf.find("\r\n\r\n");
  if (end == std::string::npos) return r;
  // Keeps the last header's line break, on which header() relies to find the end of a value.
  r.head = buf.substr(0, end + 2);
  buf.erase(0, end + 4);
  // The code starts after the 9 characters of "HTTP/1.1 ".
  if (r.head.size() > 12) r.status = std::atoi(r.head.c_str() + 9);
  std::string cl = r.header("Content-Length");
  size_t len = cl.empty() ? 0 : std::stoul(cl);
  if (!headOnly) {
    if (cl.empty() && r.header("Connection") == "close") {
      readUntil([] { return false; }, limit);  // the body runs to the end of the connection
      len = buf.size();
    }
    // ok stays false if the body is cut short, though head and status are already filled in.
    readUntil([&] { return buf.size() >= len; }, limit);
    if (buf.size() < len) return r;
    r.body = buf.substr(0, len);
    buf.erase(0, len);
  }
  r.ok = true;
  return r;
}

// Bytes that arrive meanwhile stay in the buffer, where pending() shows them.
bool Conn::closedWithin(std::chrono::milliseconds timeout) {
  readUntil([] { return false; }, timeout);
  return impl_->eof;
}

const std::string& Conn::pending() const { return impl_->buf; }

void Conn::giveUpWhen(const std::atomic<bool>* flag) { impl_->giveUp = flag; }

HttpReply httpRequest(int port, const std::string& method, const std::string& target,
                      const std::string& extraHeaders, const std::string& body,
                      const std::atomic<bool>* giveUp) {
  Conn c(port);
  if (!c.connected()) return {};
  c.giveUpWhen(giveUp);
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nConnection: close\r\n" + extraHeaders;
  // A POST without a body still announces a length of 0.
  if (!body.empty() || method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  c.send(req + "\r\n" + body);
  return c.read(method == "HEAD", std::chrono::minutes(2));
}

bool canConnect(int port) { return Conn(port).connected(); }

}  // namespace support
