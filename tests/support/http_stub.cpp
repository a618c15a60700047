/*
 * Serves scripted HTTP answers on a loopback port from one background thread. Each accepted
 * connection becomes a session that reads a whole request, records it, picks a reply and sends it
 * through a chain of asynchronous steps. Sessions run only on that thread and need no lock of
 * their own; the mutex covers the script, routes and recorded requests, which the test's threads
 * also touch. A script that blocks holds up every connection, while a reply's delay and stall run
 * on timers and do not.
 */
#include "tests/support/http_stub.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <cctype>
#include <map>
#include <mutex>
#include <thread>

namespace support {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

std::string StubRequest::header(const std::string& name) const {
  std::string key = "\r\n" + lower(name) + ":";
  // The stored head lacks its last line break, so one is added to end the last header too.
  std::string low = lower(head + "\r\n");
  auto at = low.find(key);
  if (at == std::string::npos) return "";
  auto start = at + key.size();
  auto end = low.find("\r\n", start);
  std::string v = head.substr(start, end - start);
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.erase(v.begin());
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.pop_back();
  return v;
}

struct HttpStub::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  int port = 0;
  std::thread thread;
  mutable std::mutex mu;
  Script script;                          // guarded by mu
  std::map<std::string, StubReply> routes;  // guarded by mu
  std::vector<StubRequest> requests;        // guarded by mu

  // One request on one connection, served on the io thread.
  struct Session : std::enable_shared_from_this<Session> {
    Impl& owner;
    tcp::socket socket;
    asio::steady_timer timer;
    std::string data;
    char buf[8192];
    StubReply reply;
    Session(Impl& o, tcp::socket s) : owner(o), socket(std::move(s)), timer(o.io) {}

    void readHead() {
      auto self = shared_from_this();
      socket.async_read_some(asio::buffer(buf), [self](boost::system::error_code ec, size_t n) {
        if (ec) return;
        self->data.append(self->buf, n);
        self->parse();
      });
    }
    void parse() {
      auto end = data.find("\r\n\r\n");
      if (end == std::string::npos) return readHead();
      StubRequest r;
      r.head = data.substr(0, end);
      std::string cl = r.header("content-length");
      size_t want = cl.empty() ? 0 : std::stoul(cl);
      // The 4 bytes are the blank line's "\r\n\r\n"; with end at 50 and 60 bytes read, 6 bytes of
      // body are there.
      if (data.size() - end - 4 < want) return readHead();
      r.body = data.substr(end + 4, want);
      auto sp1 = r.head.find(' ');
      // In "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, so the target is the 6 characters
      // "/a?b=1".
      auto sp2 = r.head.find(' ', sp1 + 1);
      r.method = r.head.substr(0, sp1);
      if (sp1 != std::string::npos) r.target = r.head.substr(sp1 + 1, sp2 - sp1 - 1);
      Script s;
      {
        std::lock_guard lock(owner.mu);
        // Recorded before the delay, so a test can see the request while its answer is still
        // pending.
        owner.requests.push_back(r);
        s = owner.script;
        if (!s) {
          auto it = owner.routes.find(r.path());
          if (it != owner.routes.end()) reply = it->second;
          else reply.status = 404;
        }
      }
      // Called on a copy and outside the lock, so a script may itself use route(), setScript() or
      // requests() without a deadlock.
      if (s) reply = s(r);
      auto self = shared_from_this();
      timer.expires_after(reply.delay);
      timer.async_wait([self](boost::system::error_code ec) {
        if (!ec) self->sendHead();
      });
    }
    void sendHead() {
      // A declared length of 20 with a body of 10 sends 10 bytes and then ends the stream, which
      // the client sees as a cut body.
      size_t length = reply.declaredLength == SIZE_MAX ? reply.body.size() : reply.declaredLength;
      data = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\nContent-Length: " + std::to_string(length) +
             "\r\nConnection: close\r\n" + reply.extraHeaders + "\r\n";
      // By default this is the whole body and no stall follows. With stallAfter 4 and a body of
      // 10, 4 bytes go out now and 6 after the stall.
      size_t first = std::min(reply.stallAfter, reply.body.size());
      data += reply.body.substr(0, first);
      auto self = shared_from_this();
      asio::async_write(socket, asio::buffer(data), [self, first](boost::system::error_code ec, size_t) {
        if (ec) return;
        if (first == self->reply.body.size()) return self->finish();
        self->timer.expires_after(self->reply.stall);
        self->timer.async_wait([self, first](boost::system::error_code ec) {
          if (ec) return;
          // asio::buffer does not copy, so data may be replaced only now that the first write is
          // complete.
          self->data = self->reply.body.substr(first);
          asio::async_write(self->socket, asio::buffer(self->data), [self](boost::system::error_code ec, size_t) {
            if (!ec) self->finish();
          });
        });
      });
    }
    // Ends the sending side and waits for the peer to close, so nothing is reset early.
    void finish() {
      boost::system::error_code ignored;
      socket.shutdown(tcp::socket::shutdown_send, ignored);
      auto self = shared_from_this();
      socket.async_read_some(asio::buffer(buf), [self](boost::system::error_code ec, size_t) {
        if (!ec) self->finish();
      });
    }
  };

  void accept() {
    acceptor.async_accept([this](boost::system::error_code ec, tcp::socket s) {
      if (ec) return;
      std::make_shared<Session>(*this, std::move(s))->readHead();
      // Accepts again right away, so connections are served side by side.
      accept();
    });
  }
};

HttpStub::HttpStub(Script script) : impl_(std::make_unique<Impl>()) {
  impl_->script = std::move(script);
  // Port 0 lets the system choose a free port, which is read back after binding.
  tcp::endpoint at(asio::ip::address_v4::loopback(), 0);
  impl_->acceptor.open(at.protocol());
  impl_->acceptor.bind(at);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  // Queued before the thread starts, as run() returns at once when it has no work.
  impl_->accept();
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

HttpStub::~HttpStub() {
  // Replies still waiting on a timer are dropped. The join must come before impl_ goes, since the
  // thread uses it.
  impl_->io.stop();
  impl_->thread.join();
  // The pending handlers hold the sessions; they go (closing every connection) with the io context.
}

int HttpStub::port() const { return impl_->port; }
std::string HttpStub::base() const { return url("http"); }
// The scheme changes only the text; the server speaks plain HTTP whatever it says.
std::string HttpStub::url(const std::string& scheme, const std::string& path) const {
  return scheme + "://127.0.0.1:" + std::to_string(impl_->port) + path;
}

void HttpStub::route(const std::string& path, StubReply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->routes[path] = std::move(reply);
}

// A null script brings the routes back; a request that has already taken its script keeps it.
void HttpStub::setScript(Script script) {
  std::lock_guard lock(impl_->mu);
  impl_->script = std::move(script);
}

std::vector<StubRequest> HttpStub::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

}  // namespace support
