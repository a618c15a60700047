// The network server and the shared helpers on the request path.
//
//   BM_KeepAliveRoundTrip: one keep-alive connection, one request at a time (latency floor).
//   BM_FixedRate/<rate>:   200 keep-alive connections sending at a fixed total rate for 3 s,
//                          as browsers polling do; counters give the latency percentiles (ms).
//                          The target is 8000 req/s with p99 <= 20 ms on 2 cores.
//   BM_JsonWrite / BM_JsonParse / BM_RouterServe: per-request helper costs.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "server/http/router.h"
#include "server/http/server.h"

namespace {

using Clock = std::chrono::steady_clock;

const std::string kBody = R"({"iceServers":[{"urls":["stun:stun.l.google.com:19302"]}]})";

// Binds to port 0 so that the system picks a free port, which is why the address can be read only
// after listen(). Serving runs in the background, leaving the benchmark thread free to be the
// client. Returns null when listening fails; otherwise the caller owns the server and must keep it
// while its connections are in use.
std::unique_ptr<http::Server> startServer(int& port) {
  auto server = std::make_unique<http::Server>([](const http::Request&, http::Response& w) {
    w.headers().set("Content-Type", "application/json");
    w.headers().set("Cache-Control", "no-store");
    w.write(kBody);
  });
  if (!server->listen("127.0.0.1:0").ok()) return nullptr;
  server->serveInBackground();
  std::string a = server->address();
  port = std::stoi(a.substr(a.rfind(':') + 1));
  return server;
}

// Returns a connected, blocking socket that the caller must close, or -1 when the connection
// fails.
int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  // Without TCP_NODELAY, small writes could be held back until earlier data is acknowledged, and
  // that wait would show up as server latency.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Length of one complete response at the start of `buf`, or 0 when incomplete.
size_t responseLength(const std::string& buf) {
  // Until the blank line after the headers has arrived, the total length can't be known.
  size_t end = buf.find("\r\n\r\n");
  if (end == std::string::npos) return 0;
  // A match at or beyond `end` lies in the body or in a later response, so it is ignored and the
  // body counts as empty. 16 is the length of "Content-Length: "; stoul stops at the first
  // non-digit, so the substring may run on past the number.
  size_t cl = buf.find("Content-Length: ");
  size_t len = cl != std::string::npos && cl < end ? std::stoul(buf.substr(cl + 16)) : 0;
  // With the headers ending at 100 and a length of 57 the response takes 161 bytes: 160 buffered
  // bytes still give 0, and 170 give 161, leaving 9 for the next response.
  return buf.size() >= end + 4 + len ? end + 4 + len : 0;
}

// HTTP/1.1 keeps the connection open unless told otherwise, which lets both network benchmarks
// reuse their sockets.
const std::string kRequest = "GET /rtc.json HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

void BM_KeepAliveRoundTrip(benchmark::State& state) {
  int port = 0;
  auto server = startServer(port);
  int fd = server ? connectTo(port) : -1;
  // The -1 stands for both a server that didn't start and a refused connection.
  if (fd < 0) return state.SkipWithError("server did not start");
  std::string buf;
  char chunk[4096];
  for (auto _ : state) {
    ::send(fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL);
    size_t n;
    // TCP may deliver a response in pieces, so reading goes on until responseLength() sees a
    // complete one.
    while ((n = responseLength(buf)) == 0) {
      ssize_t r = ::recv(fd, chunk, sizeof chunk, 0);
      if (r <= 0) return state.SkipWithError("connection lost");
      buf.append(chunk, static_cast<size_t>(r));
    }
    // Removing exactly one response keeps `buf` starting at a response boundary, as
    // responseLength() requires.
    buf.erase(0, n);
  }
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
}
// The thread sleeps in recv() while the server works, so its CPU time would leave out most of the
// round trip.
BENCHMARK(BM_KeepAliveRoundTrip)->UseRealTime();

// One client connection with at most one request outstanding: `waiting` blocks the next send until
// `buf` holds a full response.
struct Conn {
  int fd = -1;
  Clock::time_point next;  // when the next request is due
  Clock::time_point sent;  // when the outstanding one was due
  bool waiting = false;
  std::string buf;
};

// Sends on a timetable and measures each latency from the moment the request was due, not from
// when it was sent. A server that falls behind therefore can't hide its delay by slowing the
// client down.
void BM_FixedRate(benchmark::State& state) {
  const double rate = static_cast<double>(state.range(0));
  const int conns = 200;
  const auto duration = std::chrono::seconds(3);
  int port = 0;
  auto server = startServer(port);
  if (!server) return state.SkipWithError("server did not start");

  for (auto _ : state) {
    std::vector<Conn> cs(conns);
    int ep = ::epoll_create1(0);
    // Each connection sends once per period: 200 connections at 8000 req/s give 0.025 s, or 25 ms.
    const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(conns / rate));
    // The 100 ms lead gives the connections time to open before the first request is due.
    const auto start = Clock::now() + std::chrono::milliseconds(100);
    const auto end = start + duration;
    for (int i = 0; i < conns; i++) {
      cs[i].fd = connectTo(port);
      if (cs[i].fd < 0) return state.SkipWithError("connect failed");
      // Spreads the first requests evenly over one period: at 25 ms, connection 1 starts 0.125 ms
      // after connection 0, so there is no burst of 200.
      cs[i].next = start + period * i / conns;
      epoll_event ev{};
      ev.events = EPOLLIN;
      // The index comes back with each event and finds the connection in `cs`.
      ev.data.u32 = static_cast<uint32_t>(i);
      ::epoll_ctl(ep, EPOLL_CTL_ADD, cs[i].fd, &ev);
    }
    std::vector<double> latencies;
    // Room for four seconds of answers, 32000 at 8000 req/s, against about 24000 expected, so the
    // vector needn't grow while measuring.
    latencies.reserve(static_cast<size_t>(rate * 4));
    size_t errors = 0;
    char chunk[8192];
    for (;;) {
      auto now = Clock::now();
      bool pending = false;
      Clock::time_point soonest = end + std::chrono::seconds(5);
      for (auto& c : cs) {
        if (!c.waiting && c.next < end) {
          if (c.next <= now) {
            c.sent = c.next;
            // Advances from the due time rather than from `now`; a late connection catches up
            // instead of lowering the total rate.
            c.next += period;
            c.waiting = true;
            if (::send(c.fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL) < 0) errors++;
          } else {
            soonest = std::min(soonest, c.next);
          }
        }
        // The run ends once no connection awaits an answer or has a request due before `end`.
        pending = pending || c.waiting || c.next < end;
      }
      if (!pending) break;
      if (now > end + std::chrono::seconds(5)) break;  // the server stopped answering
      // A due time may already have passed, and epoll_wait() takes a negative timeout as "wait
      // forever", hence the floor of 0. The cap of 50 ms below makes the loop recheck its stop
      // conditions even when nothing arrives.
      int timeout = static_cast<int>(
          std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(soonest - Clock::now()).count()));
      epoll_event events[256];
      int n = ::epoll_wait(ep, events, 256, std::min(timeout, 50));
      for (int k = 0; k < n; k++) {
        Conn& c = cs[events[k].data.u32];
        // One read per event is enough: epoll is level-triggered here, so leftover bytes are
        // reported again on the next wait.
        ssize_t r = ::recv(c.fd, chunk, sizeof chunk, 0);
        // A closed socket would stay readable and wake every wait, so it leaves the epoll set;
        // `next = end` keeps it from sending again or holding up the finish.
        if (r <= 0) {
          errors++;
          ::epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
          c.waiting = false;
          c.next = end;
          continue;
        }
        c.buf.append(chunk, static_cast<size_t>(r));
        if (size_t len = responseLength(c.buf)) {
          c.buf.erase(0, len);
          c.waiting = false;
          latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - c.sent).count());
        }
      }
    }
    for (auto& c : cs) ::close(c.fd);
    ::close(ep);
    std::sort(latencies.begin(), latencies.end());
    auto pct = [&](double q) {
      // Picks by rank in the sorted list: 24000 samples and q = 0.50 give index 12000. The min
      // keeps the index inside the list.
      return latencies.empty() ? 0.0 : latencies[std::min(latencies.size() - 1, static_cast<size_t>(q * latencies.size()))];
    };
    // Divides by the planned 3 s, not the elapsed time, so 24000 answers count as 8000 req/s.
    state.counters["req_per_s"] = static_cast<double>(latencies.size()) / std::chrono::duration<double>(duration).count();
    state.counters["p50_ms"] = pct(0.50);
    state.counters["p99_ms"] = pct(0.99);
    state.counters["max_ms"] = latencies.empty() ? 0.0 : latencies.back();
    state.counters["errors"] = static_cast<double>(errors);
  }
}
// One iteration already lasts 3 s and collects its own distribution, so repeating it isn't needed.
BENCHMARK(BM_FixedRate)->Arg(8000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_JsonWrite(benchmark::State& state) {
  boost::json::object o;
  o["id"] = "3f2a9c1e0b7d4a5f8e6c2b1a0d9f8e7c";
  o["text"] = "Olá <pessoal> & bem-vindos ao canal de voz!";
  o["time"] = int64_t(1797324681123);
  o["tags"] = boost::json::array{"a", "b", "c"};
  // The parentheses select the count-and-value constructor, giving 50 copies of `o`; the array is
  // built once, outside the timed loop.
  boost::json::value v = boost::json::array(50, o);
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out = base::toJSON(v);
    bytes += out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_JsonWrite);

void BM_JsonParse(benchmark::State& state) {
  std::string body = R"({"action":"poll","room":"3f2a9c1e0b7d4a5f8e6c2b1a0d9f8e7c","channel":"general",)"
                     R"("text":"Olá pessoal","since":1797324681123,"muted":false,"deafened":true})";
  for (auto _ : state) {
    auto v = base::parseFirst(body, 65536);
    base::ObjectReader r(*v);
    std::string action, room;
    int64_t since = 0;
    r.get("action", action);
    r.get("Room", room);
    r.get("since", since);
    benchmark::DoNotOptimize(since);
  }
  // Counts input bytes, so the reported throughput is that of the JSON text read.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_JsonParse);

// The table mixes plain paths, method-bound patterns and wildcards; the handler writes a single
// byte, so the time is mostly that of finding the route.
void BM_RouterServe(benchmark::State& state) {
  http::Router router;
  for (const char* p : {"/api", "GET /bots/messages", "POST /bots/messages", "POST /social", "GET /chat",
                        "GET /call-roster", "GET /chat-events", "/account", "GET /privacy/profile",
                        "GET /privacy/notice", "GET /privacy/requests", "POST /privacy/requests",
                        "GET /profile", "POST /profile", "GET /profile/{id}",
                        "GET /art/server/{id}/{version}/{kind}", "GET /art/profile/{id}/{version}/{kind}",
                        "/rtc.json", "/"})
    router.handle(p, [](const http::Request&, http::Response& w) { w.write("x"); });
  http::Request req;
  req.method = "POST";
  req.setTarget("/api");
  for (auto _ : state) {
    http::Response w;
    router.serve(req, w);
    benchmark::DoNotOptimize(w.body());
  }
}
BENCHMARK(BM_RouterServe);

}  // namespace
