#include "server/http/server.h"

#include "server/http/serve_content.h"
#include "tests/support/http_client.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;

using support::Conn;

// A large body compiled into the test program (sent with sendfile from the executable).
constexpr size_t kBigSize = 200000;
constexpr auto kBig = [] {
  std::array<char, kBigSize> a{};
  for (size_t i = 0; i < kBigSize; i++) a[i] = static_cast<char>('a' + (i * 7 + i / 1000) % 26);
  return a;
}();

int portOf(const std::string& address) { return std::stoi(address.substr(address.rfind(':') + 1)); }

class ServerTest : public ::testing::Test {
 protected:
  void start(http::ServerOptions opt = {}) {
    server_ = std::make_unique<http::Server>(
        [this](const http::Request& req, http::Response& w) { handle(req, w); }, opt);
    ASSERT_TRUE(server_->listen("127.0.0.1:0").ok());
    server_->serveInBackground();
    port_ = portOf(server_->address());
  }

  void handle(const http::Request& req, http::Response& w) {
    if (req.path == "/block") {
      std::unique_lock<std::mutex> lock(mu_);
      if (blocked_++ == 0) blockedAt_ = std::chrono::steady_clock::now();
      cv_.notify_all();
      cv_.wait(lock, [this] { return released_; });
      w.write("unblocked");
      return;
    }
    if (req.path == "/echo") {
      w.headers().set("Content-Type", "text/plain");
      w.headers().set("X-Method", req.method);
      w.headers().set("X-Host", req.host);
      w.headers().set("X-Query", req.query("q"));
      w.headers().set("X-Remote-Is-Loopback", req.remoteAddr.rfind("127.0.0.1:", 0) == 0 ? "yes" : "no");
      w.headers().set("X-Custom", req.header("x-custom"));
      w.write(req.body);
      return;
    }
    if (req.path == "/status") {
      w.writeHeader(204);
      return;
    }
    if (req.path == "/close") {
      w.headers().set("Connection", "close");
      w.write("bye");
      return;
    }
    if (req.path == "/big") {
      http::serveContent(req, w, "application/octet-stream", std::string_view(kBig.data(), kBig.size()));
      return;
    }
    if (req.path == "/sniff") {
      w.write("<html><body>x</body></html>");
      return;
    }
    w.headers().set("Content-Type", "text/plain; charset=utf-8");
    w.headers().set("Content-Length", "999");  // the server sends the real length
    w.write("hello " + req.path);
  }

  void release() {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

  void TearDown() override {
    release();
    server_.reset();
  }

  std::unique_ptr<http::Server> server_;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  int blocked_ = 0;
  std::chrono::steady_clock::time_point blockedAt_;  // when the first /block handler started
  bool released_ = false;
};

TEST_F(ServerTest, KeepAliveHeadAndRequestFields) {
  start();
  Conn c(port_);
  ASSERT_TRUE(c.connected());

  c.send("GET /a HTTP/1.1\r\nHost: example:1\r\n\r\n");
  auto r1 = c.read();
  ASSERT_TRUE(r1.ok);
  EXPECT_EQ(r1.status, 200);
  EXPECT_EQ(r1.body, "hello /a");
  EXPECT_EQ(r1.header("Content-Length"), "8");
  EXPECT_EQ(r1.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_FALSE(r1.header("Date").empty());
  EXPECT_EQ(r1.head.find("999"), std::string::npos);

  // HEAD: the GET's length, no body bytes; the next answer on the connection parses cleanly
  c.send("HEAD /abc HTTP/1.1\r\nHost: x\r\n\r\n");
  auto h = c.read(true);
  ASSERT_TRUE(h.ok);
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.header("Content-Length"), "10");

  c.send("POST /echo?q=a%20b HTTP/1.1\r\nHost: here:8744\r\nX-Custom: v1\r\nContent-Length: 5\r\n\r\nhello");
  auto e = c.read();
  ASSERT_TRUE(e.ok);
  EXPECT_EQ(e.body, "hello");
  EXPECT_EQ(e.header("X-Method"), "POST");
  EXPECT_EQ(e.header("X-Host"), "here:8744");
  EXPECT_EQ(e.header("X-Query"), "a b");
  EXPECT_EQ(e.header("X-Remote-Is-Loopback"), "yes");
  EXPECT_EQ(e.header("X-Custom"), "v1");

  // pipelined requests are answered in order
  c.send("GET /p1 HTTP/1.1\r\nHost: x\r\n\r\nGET /p2 HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(c.read().body, "hello /p1");
  EXPECT_EQ(c.read().body, "hello /p2");

  // 204 carries no length and no body; a body without a type gets a sniffed one
  c.send("GET /status HTTP/1.1\r\nHost: x\r\n\r\n");
  auto s = c.read(true);
  EXPECT_EQ(s.status, 204);
  EXPECT_EQ(s.header("Content-Length"), "");
  c.send("GET /sniff HTTP/1.1\r\nHost: x\r\n\r\n");
  auto sn = c.read();
  EXPECT_EQ(sn.header("Content-Type"), "text/html; charset=utf-8");

  // chunked bodies and Expect: 100-continue
  c.send("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  EXPECT_EQ(c.read().body, "abcde");
  c.send("POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n");
  auto cont = c.read(true);
  EXPECT_EQ(cont.status, 100);
  c.send("ok");
  EXPECT_EQ(c.read().body, "ok");

  // Connection: close from the handler ends the connection after the answer
  c.send("GET /close HTTP/1.1\r\nHost: x\r\n\r\n");
  auto bye = c.read();
  EXPECT_EQ(bye.body, "bye");
  EXPECT_EQ(bye.header("Connection"), "close");
  EXPECT_TRUE(c.closedWithin(20s));
}

TEST_F(ServerTest, LargeCompiledInBodies) {
  start();
  const std::string big(kBig.data(), kBig.size());
  Conn c(port_);
  for (int i = 0; i < 3; i++) {
    c.send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
    auto r = c.read();
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.body == big) << "body differs";
  }
  c.send("GET /big HTTP/1.1\r\nHost: x\r\nRange: bytes=1000-60999\r\n\r\n");
  auto part = c.read();
  EXPECT_EQ(part.status, 206);
  EXPECT_TRUE(part.body == big.substr(1000, 60000));
  c.send("HEAD /big HTTP/1.1\r\nHost: x\r\n\r\n");
  auto h = c.read(true);
  EXPECT_EQ(h.header("Content-Length"), std::to_string(kBigSize));
  c.send("GET /after HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(c.read().body, "hello /after");

  // a client that goes away in the middle of a body does not take the server down
  {
    Conn gone(port_);
    gone.send("GET /big HTTP/1.1\r\nHost: x\r\n\r\nGET /big HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  Conn next(port_);
  next.send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(next.read().body == big);
}

TEST_F(ServerTest, ClientCloseAndHttp10) {
  start();
  Conn c(port_);
  c.send("GET /x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(c.read().body, "hello /x");
  EXPECT_TRUE(c.closedWithin(20s));

  Conn old(port_);
  old.send("GET /y HTTP/1.0\r\n\r\n");
  auto r = old.read();
  EXPECT_EQ(r.body, "hello /y");
  EXPECT_EQ(r.head.rfind("HTTP/1.0 200 OK", 0), 0u);
  EXPECT_TRUE(old.closedWithin(20s));

  Conn kept(port_);
  kept.send("GET /z HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  auto k = kept.read();
  EXPECT_EQ(k.header("Connection"), "keep-alive");
  kept.send("GET /z2 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  EXPECT_EQ(kept.read().body, "hello /z2");
}

TEST_F(ServerTest, BadRequestsAreRefused) {
  http::ServerOptions opt;
  opt.maxBodyBytes = 16;
  start(opt);
  Conn garbage(port_);
  garbage.send("NOT HTTP AT ALL\r\n\r\n");
  auto g = garbage.read();
  EXPECT_EQ(g.status, 400);
  EXPECT_TRUE(garbage.closedWithin(20s));

  Conn noHost(port_);
  noHost.send("GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(noHost.read().status, 400);

  Conn big(port_);
  big.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 17\r\n\r\n01234567890123456");
  EXPECT_EQ(big.read().status, 413);
  EXPECT_TRUE(big.closedWithin(20s));
}

TEST_F(ServerTest, SlowClientsAreCutOff) {
  http::ServerOptions opt;
  opt.readHeaderTimeout = 300ms;
  opt.readTimeout = 600ms;
  opt.idleTimeout = 400ms;
  start(opt);

  // Each limit is checked from below (the close came no earlier than the limit); the waits
  // are long so that a loaded machine cannot fail them.
  // headers that never finish
  Conn slowHeader(port_);
  auto t0 = std::chrono::steady_clock::now();
  slowHeader.send("GET / HTTP/1.1\r\nHost: x\r\n");
  EXPECT_TRUE(slowHeader.closedWithin(20s));
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 250ms);
  EXPECT_EQ(slowHeader.pending(), "");

  // a body that never finishes: cut at the whole-request limit, not the header one
  Conn slowBody(port_);
  t0 = std::chrono::steady_clock::now();
  slowBody.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc");
  EXPECT_TRUE(slowBody.closedWithin(20s));
  took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 500ms);

  // a kept connection that goes quiet is closed after the idle limit
  Conn idle(port_);
  idle.send("GET /i HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(idle.read().body, "hello /i");
  t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(idle.closedWithin(20s));
  took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 350ms);
}

TEST_F(ServerTest, SilentConnectionGetsTheHeaderLimit) {
  // Every other limit is far beyond the wait: only the header limit can close it.
  http::ServerOptions opt;
  opt.readHeaderTimeout = 300ms;
  opt.readTimeout = 600s;
  opt.idleTimeout = 600s;
  opt.writeTimeout = 600s;
  start(opt);
  Conn silent(port_);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(silent.closedWithin(60s));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 250ms);
  EXPECT_EQ(silent.pending(), "");
}

TEST_F(ServerTest, SlowHandlerMissesWriteLimit) {
  http::ServerOptions opt;
  opt.writeTimeout = 300ms;
  start(opt);
  Conn c(port_);
  c.send("GET /block HTTP/1.1\r\nHost: x\r\n\r\n");
  {
    std::unique_lock<std::mutex> lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, 20s, [this] { return blocked_ > 0; }));
  }
  // The limit runs from the end of the headers, which came before the handler started: once
  // the limit has passed since then, it has passed for the server too.
  std::this_thread::sleep_until(blockedAt_ + opt.writeTimeout);
  release();
  EXPECT_TRUE(c.closedWithin(20s));
  EXPECT_EQ(c.pending(), "");
}

TEST_F(ServerTest, BlockingHandlerDoesNotStallOthers) {
  http::ServerOptions opt;
  opt.ioThreads = 1;
  opt.workerThreads = 2;
  start(opt);
  // more blocked handlers than kept worker threads
  std::vector<std::unique_ptr<Conn>> blockedConns;
  for (int i = 0; i < 5; i++) {
    blockedConns.push_back(std::make_unique<Conn>(port_));
    blockedConns.back()->send("GET /block HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  {
    std::unique_lock<std::mutex> lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, 3s, [this] { return blocked_ == 5; }));
  }
  for (int i = 0; i < 20; i++) {
    Conn other(port_);
    other.send("GET /free HTTP/1.1\r\nHost: x\r\n\r\n");
    auto r = other.read();
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.body, "hello /free");
  }
  release();
  for (auto& c : blockedConns) EXPECT_EQ(c->read().body, "unblocked");
}

TEST_F(ServerTest, CloseEndsListenerAndConnectionsAtOnce) {
  start();
  Conn idle(port_);
  idle.send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(idle.read().body, "hello /a");
  // Connections made just before the close: some are still being accepted as it runs.
  std::vector<std::unique_ptr<Conn>> fresh;
  for (int i = 0; i < 8; i++) {
    fresh.push_back(std::make_unique<Conn>(port_));
    ASSERT_TRUE(fresh.back()->connected());
  }

  // Without close() they would stay open for the idle and header limits (a minute and more).
  server_->close();
  EXPECT_TRUE(idle.closedWithin(20s));
  for (auto& c : fresh) EXPECT_TRUE(c->closedWithin(20s));
  Conn after(port_);
  EXPECT_FALSE(after.connected());
  server_->close();  // a second close is harmless
}

TEST(Server, ServeReturnsAfterClose) {
  http::Server server([](const http::Request&, http::Response& w) { w.write("x"); });
  EXPECT_FALSE(server.listen("127.0.0.1").ok());
  ASSERT_TRUE(server.listen("127.0.0.1:0").ok());
  std::atomic<bool> returned{false};
  std::thread t([&] {
    EXPECT_TRUE(server.serve().ok());
    returned = true;
  });
  {
    Conn c(portOf(server.address()));
    c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(c.read().body, "x");
  }
  server.close();
  t.join();
  EXPECT_TRUE(returned);

  // names resolve (IPv4 first); a bad port is an error
  http::Server named([](const http::Request&, http::Response& w) { w.write("n"); });
  ASSERT_TRUE(named.listen("localhost:0").ok());
  EXPECT_EQ(named.address().rfind("127.0.0.1:", 0), 0u) << named.address();
  http::Server badPort([](const http::Request&, http::Response&) {});
  EXPECT_FALSE(badPort.listen("127.0.0.1:http").ok());
  EXPECT_FALSE(badPort.listen("127.0.0.1:70000").ok());
  http::Server any([](const http::Request&, http::Response& w) { w.write("any"); });
  ASSERT_TRUE(any.listen(":0").ok());
  any.serveInBackground();
  {
    Conn c(portOf(any.address()));
    ASSERT_TRUE(c.connected());
    c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(c.read().body, "any");
  }

  // a port already in use is an error
  http::Server first([](const http::Request&, http::Response&) {});
  ASSERT_TRUE(first.listen("127.0.0.1:0").ok());
  http::Server second([](const http::Request&, http::Response&) {});
  EXPECT_FALSE(second.listen(first.address()).ok());
}

// A body framed by anything but Content-Length or exactly "chunked" is refused and the
// connection closed, so the bytes after the head are never read as a second request.
TEST_F(ServerTest, TransferCodingsOtherThanChunkedAreRefused) {
  start();
  const struct {
    std::string fields;
    int status;
  } cases[] = {
      {"Transfer-Encoding: gzip\r\n", 501},
      {"Transfer-Encoding: identity\r\n", 501},
      {"Transfer-Encoding: xchunked\r\n", 501},
      {"Transfer-Encoding: chunked, gzip\r\n", 501},
      {"Transfer-Encoding: gzip, chunked\r\n", 501},
      {"Transfer-Encoding: chunked, chunked\r\n", 400},
      {"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", 400},
      {"Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", 400},
      {"Transfer-Encoding: ,\r\n", 400},
  };
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  for (const auto& c : cases) {
    Conn conn(port_);
    conn.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n" + c.fields + "\r\n" + smuggled);
    auto r = conn.read();
    EXPECT_EQ(r.status, c.status) << c.fields;
    EXPECT_TRUE(conn.closedWithin(2000ms)) << c.fields;
    // no answer to the smuggled request after the refusal's text
    EXPECT_EQ(conn.pending().find("HTTP/1."), std::string::npos) << c.fields;
  }
  Conn old(port_);
  old.send("POST /echo HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
  EXPECT_EQ(old.read().status, 400);
  EXPECT_TRUE(old.closedWithin(2000ms));

  // chunked alone, in any letter case, still works and keeps the connection
  Conn ok(port_);
  ok.send("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
  EXPECT_EQ(ok.read().body, "abc");
  ok.send("GET /next HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(ok.read().body, "hello /next");
}

TEST_F(ServerTest, HostMustBeSingleAndWellFormed) {
  start();
  const struct {
    std::string fields;
    int status;
  } cases[] = {
      {"Host: a b\r\n", 400},
      {"Host: 127.0.0.1:8744\r\nHost: evil.example\r\n", 400},
      {"Host: localhost:8744\r\nhost: localhost:8744\r\n", 400},
      {"Host: exa\"mple\r\n", 400},
      {"Host: a/b\r\n", 400},
      {"Host: example.com:8744\r\n", 200},
      {"Host: [::1]:8744\r\n", 200},
      {"Host: xn--bcher-kva.example\r\n", 200},
      {"Host: \r\n", 200},
  };
  for (const auto& c : cases) {
    Conn conn(port_);
    conn.send("GET /echo HTTP/1.1\r\n" + c.fields + "\r\n");
    EXPECT_EQ(conn.read().status, c.status) << c.fields;
  }
}

// A body longer than its route takes is refused from the head, before a byte of it is
// read; a chunked one as soon as it grows past the limit.
TEST_F(ServerTest, BodyLimitIsKnownFromTheHead) {
  http::ServerOptions opt;
  opt.bodyLimit = [](const http::Request& req) -> size_t { return req.path == "/echo" ? 10 : 1000; };
  start(opt);
  Conn over(port_);
  over.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\n\r\n");  // the body never comes
  auto r = over.read();
  EXPECT_EQ(r.status, 413);
  EXPECT_TRUE(over.closedWithin(2000ms));

  Conn chunked(port_);
  chunked.send("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nabcdef\r\n5\r\nghijk\r\n0\r\n\r\n");
  EXPECT_EQ(chunked.read().status, 413);

  Conn fits(port_);
  fits.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n0123456789");
  EXPECT_EQ(fits.read().body, "0123456789");
  fits.send("POST /other HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\n\r\n0123456789a");
  EXPECT_EQ(fits.read().body, "hello /other");
}

// Bodies are counted from their head until the handler is done with them; one that
// does not fit in what is left gets 503.
TEST_F(ServerTest, BodiesInFlightAreBounded) {
  http::ServerOptions opt;
  opt.maxBodyBytesInFlight = 100;
  start(opt);
  auto post = [](const std::string& path, size_t n) {
    return "POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n" +
           std::string(n, 'b');
  };
  Conn partial(port_);
  partial.send("POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 60\r\n\r\n");
  ASSERT_EQ(partial.read(true).status, 100);  // its 60 bytes count from here
  Conn refused(port_);
  refused.send(post("/echo", 41));
  EXPECT_EQ(refused.read().status, 503);
  EXPECT_TRUE(refused.closedWithin(2000ms));
  Conn fits(port_);
  fits.send(post("/echo", 40));
  EXPECT_EQ(fits.read().body, std::string(40, 'b'));
  partial.send(std::string(60, 'p'));
  EXPECT_EQ(partial.read().body, std::string(60, 'p'));

  // a handler that still runs holds its body
  Conn held(port_);
  held.send(post("/block", 80));
  {
    std::unique_lock<std::mutex> lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, 10s, [this] { return blocked_ == 1; }));
  }
  Conn meanwhile(port_);
  meanwhile.send(post("/echo", 30));
  EXPECT_EQ(meanwhile.read().status, 503);
  release();
  EXPECT_EQ(held.read().body, "unblocked");
  Conn after(port_);
  after.send(post("/echo", 100));
  EXPECT_EQ(after.read().body, std::string(100, 'b'));
}

// An unfinished head of about `bytes` bytes: a complete request line and 100-byte fields.
std::string unfinishedHead(const std::string& path, size_t bytes) {
  std::string head = "GET " + path + " HTTP/1.1\r\nHost: x\r\n";
  while (head.size() < bytes) head += "X-Fill: " + std::string(90, 'f') + "\r\n";
  return head;
}

TEST_F(ServerTest, HeadsInFlightAreBoundedLargestFirst) {
  http::ServerOptions opt;
  opt.maxHeaderBytesInFlight = 100000;
  start(opt);

  // 82 KB held, under the budget
  Conn big(port_), mid(port_), small(port_);
  big.send(unfinishedHead("/big", 70000));
  mid.send(unfinishedHead("/mid", 10000));
  small.send(unfinishedHead("/small", 2000));
  // a connection reading its body has a complete head and never counts
  Conn streaming(port_);
  streaming.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc");
  // 30 KB more pass the budget. Whatever order the server reads them in, when the sum
  // passes 100 KB `big` holds at least 58 KB, more than any other.
  Conn trigger(port_);
  trigger.send(unfinishedHead("/trigger", 30000));

  // its request line is complete: answered 431, then closed
  EXPECT_EQ(big.read().status, 431);
  EXPECT_TRUE(big.closedWithin(10s));
  // the others lost nothing
  for (auto [conn, path] : {std::pair{&mid, "/mid"}, {&small, "/small"}, {&trigger, "/trigger"}}) {
    conn->send("\r\n");
    EXPECT_EQ(conn->read().body, std::string("hello ") + path);
  }
  streaming.send("defghij");
  EXPECT_EQ(streaming.read().body, "abcdefghij");

  // no request line yet: nothing to answer, a plain close
  Conn noLine(port_);
  noLine.send("GET /" + std::string(150000, 'a'));
  EXPECT_TRUE(noLine.closedWithin(10s));
  EXPECT_EQ(noLine.pending(), "");

  // the budget is free again: a head as large as the dropped one fits
  Conn again(port_);
  again.send(unfinishedHead("/again", 70000) + "\r\n");
  EXPECT_EQ(again.read().body, "hello /again");
}

TEST_F(ServerTest, ConnectionBoundClosesIdleOnesOldestFirstThenRefuses) {
  // Every time limit is far beyond the waits: only the bound can close a connection.
  http::ServerOptions opt;
  opt.maxConnections = 3;
  opt.readHeaderTimeout = 600s;
  opt.readTimeout = 600s;
  opt.idleTimeout = 600s;
  opt.writeTimeout = 600s;
  start(opt);
  auto get = [](const std::string& path) { return "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n"; };

  Conn a(port_);
  a.send(get("/a"));
  ASSERT_EQ(a.read().body, "hello /a");
  Conn b(port_);
  b.send(get("/b"));
  ASSERT_EQ(b.read().body, "hello /b");
  Conn c(port_);
  c.send("GET /c HTTP/1.1\r\n");  // reading a head: not idle

  // at the bound, the connection idle longest makes room
  Conn d(port_);
  d.send(get("/d"));
  EXPECT_EQ(d.read().body, "hello /d");
  EXPECT_TRUE(a.closedWithin(10s));
  EXPECT_EQ(a.pending(), "");
  // then the next idle longest (b went idle before d)
  Conn e(port_);
  e.send("GET /e HTTP/1.1\r\n");
  EXPECT_TRUE(b.closedWithin(10s));

  // d waits on its handler: none is idle, so a new connection is refused at once
  d.send(get("/block"));
  {
    std::unique_lock<std::mutex> lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, 10s, [this] { return blocked_ == 1; }));
  }
  Conn refused(port_);
  ASSERT_TRUE(refused.connected());
  EXPECT_TRUE(refused.closedWithin(10s));
  EXPECT_EQ(refused.pending(), "");

  // the admitted ones carry on
  c.send("Host: x\r\n\r\n");
  EXPECT_EQ(c.read().body, "hello /c");
  e.send("Host: x\r\n\r\n");
  EXPECT_EQ(e.read().body, "hello /e");
  release();
  EXPECT_EQ(d.read().body, "unblocked");
}

}  // namespace
