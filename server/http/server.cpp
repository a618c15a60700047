#include "server/http/server.h"

#include "base/local_time.h"
#include "base/process.h"
#include "base/text.h"

#include <atomic>
#include <cstdlib>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <unordered_map>
#include <ctime>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_set>
#include <vector>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "server/http/program_file.h"
#include "server/http/sniff.h"

namespace http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

const char* statusText(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

// Whether a comma-separated header value holds `token` (any letter case).
bool hasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    size_t comma = value.find(',');
    std::string_view part = value.substr(0, comma);
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
    while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
    if (base::asciiEqualFold(part, token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// How a request head frames its body: fine, or the error status that refuses it.
// Only "chunked", once and alone, is understood; any other coding is not implemented
// (501), and chunked repeated, mixed with Content-Length or sent in HTTP/1.0 cannot be
// framed safely (400). Either way the connection is closed, since the bytes after the
// head cannot be told apart from a next request.
template <typename Fields>
int framingError(const Fields& h, unsigned version) {
  bool any = false, unknown = false;
  int chunked = 0;
  auto [first, last] = h.equal_range(beast::http::field::transfer_encoding);
  for (auto it = first; it != last; ++it) {
    any = true;
    std::string_view value(it->value().data(), it->value().size());
    while (!value.empty()) {
      size_t comma = value.find(',');
      std::string_view part = value.substr(0, comma);
      while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
      while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
      if (base::asciiEqualFold(part, "chunked"))
        ++chunked;
      else if (!part.empty())
        unknown = true;
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  if (!any) return 0;
  if (unknown) return 501;
  if (chunked != 1 || version < 11 || h.find(beast::http::field::content_length) != h.end()) return 400;
  return 0;
}

// A Host value made only of the characters a host, an IP literal and a port use.
bool validHost(std::string_view host) {
  for (unsigned char c : host) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) continue;
    if (std::strchr("!$%&'()*+,-.:;=[]_~", c) == nullptr || c == 0) return false;
  }
  return true;
}

// "Date: ..." in IMF-fixdate, formatted once per second.
class DateCache {
 public:
  std::string get() {
    std::time_t now = std::time(nullptr);
    std::lock_guard<std::mutex> lock(mu_);
    if (now != last_) {
      std::tm tm = base::utcTime(now);
      char buf[64];
      std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
      text_ = buf;
      last_ = now;
    }
    return text_;
  }

 private:
  std::mutex mu_;
  std::time_t last_ = 0;
  std::string text_;
};

DateCache& dates() {
  static DateCache* cache = new DateCache();
  return *cache;
}

// The threads that run handlers, so that a blocking handler never holds an io thread.
// `base` threads live as long as the pool. When work waits with no thread free and every
// busy thread has been on its task for 10 ms or more (handlers blocked on a lock or on
// another server, not merely a full CPU), a supervisor adds a thread, up to `max`; extra
// threads leave after 30 s without work. So requests that do not need a busy lock never
// queue behind it, and a steady or saturating load runs on the base threads.
class WorkerPool {
 public:
  WorkerPool(int base, int max) : base_(base < 1 ? 1 : base), max_(max < base_ ? base_ : max) {
    std::lock_guard<std::mutex> lock(mu_);
    for (int i = 0; i < base_; i++) spawnLocked();
    threads_++;  // the supervisor counts as a thread for stop()
    std::thread([this] { supervise(); }).detach();
  }
  ~WorkerPool() { stop(); }

  void submit(std::function<void()> task) {
    bool wake, backlog;
    {
      std::lock_guard<std::mutex> lock(mu_);
      tasks_.push_back({std::move(task), Clock::now()});
      wake = idle_ > 0;
      backlog = idle_ < tasks_.size();
    }
    if (wake) cv_.notify_one();
    if (backlog) backlog_.notify_one();
  }

  // Runs the queued tasks, then waits for every thread to leave.
  void stop() {
    std::unique_lock<std::mutex> lock(mu_);
    stopping_ = true;
    cv_.notify_all();
    backlog_.notify_all();
    gone_.wait(lock, [this] { return threads_ == 0; });
  }

 private:
  struct Task {
    std::function<void()> run;
    Clock::time_point queued;
  };

  void spawnLocked() {
    threads_++;
    std::thread([this] { work(); }).detach();
  }

  void work() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      while (tasks_.empty() && !stopping_) {
        idle_++;
        bool woke = cv_.wait_for(lock, std::chrono::seconds(30), [this] { return stopping_ || !tasks_.empty(); });
        idle_--;
        if (!woke && workers() > base_) return leaveLocked();
      }
      if (tasks_.empty()) return leaveLocked();  // stopping and drained
      std::function<void()> task = std::move(tasks_.front().run);
      tasks_.pop_front();
      auto running = running_.insert(Clock::now());
      lock.unlock();
      task();
      task = nullptr;  // release what the task holds before waiting again
      lock.lock();
      running_.erase(running);
    }
  }

  void supervise() {
    std::unique_lock<std::mutex> lock(mu_);
    while (!stopping_) {
      backlog_.wait(lock, [this] { return stopping_ || idle_ < tasks_.size(); });
      if (stopping_) break;
      backlog_.wait_for(lock, std::chrono::milliseconds(2));
      auto now = Clock::now();
      if (!stopping_ && !tasks_.empty() && idle_ < tasks_.size() && workers() < max_ &&
          now - tasks_.front().queued >= std::chrono::milliseconds(1) &&
          (running_.empty() || now - *running_.rbegin() >= std::chrono::milliseconds(10)))
        spawnLocked();
    }
    leaveLocked();
  }

  int workers() const { return threads_ - 1; }  // without the supervisor

  void leaveLocked() {
    threads_--;
    if (threads_ == 0) gone_.notify_all();
  }

  const int base_;
  const int max_;
  std::mutex mu_;
  std::condition_variable cv_;       // work arrived or stopping
  std::condition_variable backlog_;  // work waits with no idle thread
  std::condition_variable gone_;     // a thread left
  std::deque<Task> tasks_;           // guarded by mu_
  std::multiset<Clock::time_point> running_;  // start times of running tasks; guarded by mu_
  size_t idle_ = 0;                  // threads waiting for work; guarded by mu_
  int threads_ = 0;                  // workers and the supervisor; guarded by mu_
  bool stopping_ = false;            // guarded by mu_
};

constexpr size_t kSendfileMin = 16 * 1024;
// The connection bound: the given one, or the descriptor limit less the reserve.
size_t connectionBound(const ServerOptions& o) {
  if (o.maxConnections > 0) return o.maxConnections;
  size_t limit = base::descriptorLimit();
  return limit > 2 * o.connectionReserve ? limit - o.connectionReserve : std::max<size_t>(limit / 2, 1);
}

constexpr size_t kKeptBuffer = 64 * 1024;  // a buffer larger than this shrinks once its head is read

}  // namespace

class Session;

// What a session needs from its server.
struct Core {
  Core(Handler h, ServerOptions o)
      : handler(std::move(h)), options(o), workers(o.workerThreads, o.maxWorkerThreads), maxConnections(connectionBound(o)) {}

  // Counts `bytes` of body as held; false when they would pass the in-flight limit.
  bool reserveBody(size_t bytes) {
    size_t held = bodyBytes.load();
    do {
      if (bytes > options.maxBodyBytesInFlight - std::min(held, options.maxBodyBytesInFlight)) return false;
    } while (!bodyBytes.compare_exchange_weak(held, held + bytes));
    return true;
  }
  void releaseBody(size_t bytes) { bodyBytes.fetch_sub(bytes); }

  // Counts a new connection; false when it must be refused. At the bound the connection
  // idle longest is dropped for it (`idleVictim`, to be closed by the caller).
  bool admit(std::shared_ptr<Session>& idleVictim);
  // A session leaves every count (its destructor).
  void forget(Session* s);
  // Idle between requests from now / no longer; false when the session was dropped.
  void enterIdle(Session* s);
  bool leaveIdle(Session* s);
  // The session's unfinished head holds `bytes` now; past the budget the largest heads are
  // dropped. False when `s` itself was dropped.
  bool chargeHead(Session* s, size_t bytes);
  // The head is complete; false when the session was dropped before.
  bool releaseHead(Session* s);

  Handler handler;
  ServerOptions options;
  WorkerPool workers;
  std::atomic<size_t> bodyBytes{0};  // request body bytes held now, over all connections

  const size_t maxConnections;
  std::mutex mu;  // guards what follows and the sessions' fields marked "guarded by Core::mu"
  std::set<std::pair<size_t, Session*>> heads;  // unfinished heads by bytes held
  size_t headBytes = 0;
  std::unordered_set<Session*> live;  // every session kept for close(), until its destructor
  std::map<uint64_t, Session*> idle;  // idle connections, oldest first
  uint64_t idleSeq = 0;
  size_t connections = 0;
  Clock::time_point lastBoundLog{};  // the bound's log line, at most once a minute
  // Memory held for connections and heads, estimated, and its highest point since the
  // allocator last gave freed memory back.
  size_t highWater = 0;
  bool trimming = false;
  // After a flood of connections or heads has ended, gives the freed memory back (on a
  // worker: the walk over the heap takes milliseconds). Under mu.
  void trimAfterFloodLocked();
  // A session with its buffers about 8 KB; a head's buffer up to twice its bytes.
  size_t heldLocked() const { return 2 * headBytes + connections * 8 * 1024; }
};


// Response bodies are allocated on a worker thread and freed on an io thread. With the
// default settings the allocator hands such memory back to the system after every request
// and faults it in again on the next one; keep it instead. Done before any server thread
// starts: glibc stops reading its arena limit once it has made a few arenas.
struct AllocatorTuning {
  AllocatorTuning() {
    static std::once_flag tuned;
    std::call_once(tuned, [] { base::keepFreedMemory(); });
  }
};

struct Server::Impl {
  Impl(Handler h, ServerOptions o) : core(std::move(h), o), acceptor(asio::make_strand(ioc)) {}

  AllocatorTuning tuning;  // first: before the worker threads of `core`

  void accept();
  void acceptEnded();
  // Keeps the session for close(); false once closing began (the caller closes it).
  bool add(const std::shared_ptr<Session>& s);
  void closeAll();

  // Declared before the io context: handlers still queued there when it is destroyed
  // hold sessions, which use these.
  Core core;
  std::mutex mu;  // taken before Core::mu, never after
  bool closed = false;                           // guarded by mu
  bool listening = false;
  // On the acceptor's strand: an accept is outstanding, and what to run once it has ended
  // after close (an accept that already completed still hands over its connection).
  bool accepting = false;
  std::function<void()> onAcceptEnded;
  std::atomic<bool> running{false};
  std::string boundAddress;

  asio::io_context ioc;
  tcp::acceptor acceptor;
  std::vector<std::thread> ioThreads;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, Core& server)
      : stream_(std::move(socket)), writeTimer_(stream_.get_executor()), server_(server), opts_(server.options) {
    boost::system::error_code ec;
    auto ep = stream_.socket().remote_endpoint(ec);
    if (!ec) {
      auto addr = ep.address();
      remote_ = addr.is_v6() ? "[" + addr.to_string() + "]:" + std::to_string(ep.port())
                             : addr.to_string() + ":" + std::to_string(ep.port());
    }
    stream_.socket().set_option(tcp::no_delay(true), ec);
  }
  ~Session() { server_.forget(this); }

  void start() {
    // the first request's limits run from the accept
    start_ = Clock::now();
    readHeader();
  }

  // Closes the connection now; runs on the session's strand.
  void closeNow() {
    closing_ = true;
    boost::system::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.socket().close(ec);
  }

  auto executor() { return stream_.get_executor(); }

  // A bound chose this connection (dropped_ is set); runs on the session's strand.
  void onDropped() {
    if (readingHead_) {
      boost::system::error_code ec;
      stream_.socket().cancel(ec);  // the read ends and sees dropped_
    }
  }

 private:
  friend struct Core;

  // Waits for the first byte of the next request on a kept connection.
  void waitIdle() {
    if (buffer_.size() > 0) {
      start_ = Clock::now();
      return readHeader();
    }
    stream_.expires_after(opts_.idleTimeout);
    server_.enterIdle(this);
    stream_.async_read_some(buffer_.prepare(4096),
                            [self = shared_from_this()](beast::error_code ec, size_t n) {
                              if (!self->server_.leaveIdle(self.get()) || ec) return self->fail();
                              self->buffer_.commit(n);
                              self->start_ = Clock::now();
                              self->readHeader();
                            });
  }

  void readHeader() {
    if (closing_) return fail();
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(
        std::min<size_t>(opts_.maxHeaderBytes, std::numeric_limits<std::uint32_t>::max())));
    parser_->body_limit(opts_.maxBodyBytes);
    stream_.expires_at(start_ + opts_.readHeaderTimeout);
    parseHead();
  }

  // Parses what the buffer holds; reads more while the head is unfinished, its bytes
  // counted against the budget of heads in flight.
  void parseHead() {
    beast::error_code ec;
    while (!parser_->is_header_done()) {
      if (buffer_.size() == 0) return readHeadSome();
      size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec == beast::http::error::need_more) {
        if (!server_.chargeHead(this, buffer_.size())) return dropHead();
        return readHeadSome();
      }
      if (ec) {
        if (!server_.releaseHead(this)) return dropHead();
        return onHeader(ec);
      }
    }
    if (!server_.releaseHead(this)) return dropHead();
    // a kept connection does not keep the room a large head took
    if (buffer_.capacity() > kKeptBuffer) buffer_.shrink_to_fit();
    onHeader({});
  }

  void readHeadSome() {
    size_t room = buffer_.capacity() - buffer_.size();
    auto space = buffer_.prepare(std::clamp<size_t>(room, 512, 65536));
    readingHead_ = true;
    stream_.async_read_some(space, [self = shared_from_this()](beast::error_code ec, size_t n) {
      self->readingHead_ = false;
      if (self->dropped_) return self->dropHead();
      self->buffer_.commit(n);
      if (ec == asio::error::eof && self->parser_->got_some()) {
        self->parser_->put_eof(ec);  // partial_message
        if (!ec) ec = beast::http::error::partial_message;
      } else if (ec == asio::error::eof) {
        ec = beast::http::error::end_of_stream;
      }
      if (ec) {
        if (!self->server_.releaseHead(self.get())) return self->dropHead();
        return self->onHeader(ec);
      }
      self->parseHead();
    });
  }

  // Closes a connection the head budget chose: 431 when the request line is complete
  // (enough to answer), a plain close otherwise. Its buffer goes at once.
  void dropHead() {
    auto data = buffer_.data();
    std::string_view held(static_cast<const char*>(data.data()), data.size());
    bool lineDone = held.find('\n') != std::string_view::npos;
    buffer_ = beast::flat_buffer();
    parser_.reset();
    if (lineDone && !closing_) return replyError(431, "431 Request Header Fields Too Large");
    fail();
  }

  void onHeader(beast::error_code ec) {
    if (ec) {
      if (ec == beast::http::error::end_of_stream || ec == beast::error::timeout ||
          ec == asio::error::eof || closing_)
        return fail();
      if (ec == beast::http::error::header_limit)
        return replyError(431, "431 Request Header Fields Too Large");
      if (ec == beast::http::error::body_limit)
        return replyError(413, "413 Request Entity Too Large");
      return replyError(400, "400 Bad Request");
    }
    writeDeadline_ = Clock::now() + opts_.writeTimeout;
    auto& h = parser_->get();
    if (h.version() == 11 && h.find(beast::http::field::host) == h.end())
      return replyError(400, "400 Bad Request: missing required Host header");
    if (h.count(beast::http::field::host) > 1)
      return replyError(400, "400 Bad Request: too many Host headers");
    if (auto host = h[beast::http::field::host]; !validHost(std::string_view(host.data(), host.size())))
      return replyError(400, "400 Bad Request: malformed Host header");
    if (int status = framingError(h, h.version()); status == 501)
      return replyError(501, "501 Not Implemented: unsupported transfer encoding");
    else if (status != 0)
      return replyError(400, "400 Bad Request: invalid transfer encoding");

    req_ = headRequest();
    if (parser_->is_done()) return dispatch();
    size_t limit = opts_.maxBodyBytes;
    if (opts_.bodyLimit) limit = std::min(limit, opts_.bodyLimit(*req_));
    if (parser_->content_length() && *parser_->content_length() > limit)
      return replyError(413, "413 Request Entity Too Large");
    parser_->body_limit(limit);
    // Held from now until the handler is done with the body (the Request's deleter).
    size_t held = parser_->content_length() ? static_cast<size_t>(*parser_->content_length()) : limit;
    if (!server_.reserveBody(held)) return replyError(503, "503 Service Unavailable");
    holdBody(held);
    auto expect = h[beast::http::field::expect];
    if (h.version() == 11 && base::asciiEqualFold(std::string_view(expect.data(), expect.size()), "100-continue")) {
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      stream_.expires_at(writeDeadline_);
      asio::async_write(stream_, asio::buffer(kContinue),
                        [self = shared_from_this()](beast::error_code ec, size_t) {
                          if (ec) return self->fail();
                          self->readBody();
                        });
      return;
    }
    readBody();
  }

  void readBody() {
    stream_.expires_at(start_ + opts_.readTimeout);
    beast::http::async_read(stream_, buffer_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, size_t) {
                              if (ec) {
                                if (ec == beast::http::error::body_limit)
                                  return self->replyError(413, "413 Request Entity Too Large");
                                return self->fail();
                              }
                              self->dispatch();
                            });
  }

  // The Request of the head just read, without its body.
  std::shared_ptr<Request> headRequest() {
    const auto& msg = parser_->get();
    auto req = std::make_shared<Request>();
    req->method.assign(msg.method_string().data(), msg.method_string().size());
    auto target = msg.target();
    req->setTarget(std::string_view(target.data(), target.size()));
    req->remoteAddr = remote_;
    for (const auto& f : msg) {
      auto name = f.name_string();
      auto value = f.value();
      req->headers.add(std::string_view(name.data(), name.size()),
                       std::string_view(value.data(), value.size()));
    }
    if (req->host.empty()) req->host = req->headers.get("Host");
    return req;
  }

  // Makes req_ give `bytes` back to the in-flight count when it is destroyed.
  void holdBody(size_t bytes) {
    Core* core = &server_;
    std::shared_ptr<Request> head = std::move(req_);
    req_ = std::shared_ptr<Request>(new Request(std::move(*head)), [core, bytes](Request* r) {
      delete r;
      core->releaseBody(bytes);
    });
  }

  // Completes the Request with its body and hands it to the worker pool.
  void dispatch() {
    stream_.expires_never();
    auto msg = parser_->release();
    parser_.reset();
    std::shared_ptr<Request> req = std::move(req_);
    req->body = std::move(msg.body());
    version_ = msg.version();
    keepAlive_ = msg.keep_alive();
    head_ = req->method == "HEAD";

    // The request (and its body's place in the in-flight count) goes before the answer.
    if (opts_.runOnIoThread && opts_.runOnIoThread(*req)) {
      auto w = std::make_shared<Response>();
      runHandler(*req, *w);
      req.reset();
      return writeResponse(std::move(w));
    }
    server_.workers.submit([self = shared_from_this(), req = std::move(req)]() mutable {
      auto w = std::make_shared<Response>();
      self->runHandler(*req, *w);
      req.reset();
      asio::post(self->executor(), [self, w = std::move(w)]() mutable { self->writeResponse(std::move(w)); });
    });
  }

  void runHandler(const Request& req, Response& w) {
    try {
      server_.handler(req, w);
    } catch (...) {
      if (!w.headerWritten()) {
        w = Response();
        textError(w, 500, "500 Internal Server Error");
      }
    }
  }

  void writeResponse(std::shared_ptr<Response> response) {
    if (closing_) return fail();
    const Response& w = *response;
    int status = w.status();
    const Headers& hs = w.sentHeaders();
    std::string_view body = w.bodyView();

    bool close = !keepAlive_ || hasToken(hs.get("Connection"), "close");
    std::string& out = head_buf_;
    out.clear();
    out.reserve(256 + hs.all().size() * 48);
    out.append(version_ == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
    out.append(std::to_string(status));
    out.push_back(' ');
    out.append(statusText(status));
    out.append("\r\n");
    bool hasDate = false, hasType = false;
    for (const auto& [name, value] : hs.all()) {
      if (base::asciiEqualFold(name, "Content-Length") || base::asciiEqualFold(name, "Transfer-Encoding") ||
          base::asciiEqualFold(name, "Connection"))
        continue;
      if (base::asciiEqualFold(name, "Date")) hasDate = true;
      if (base::asciiEqualFold(name, "Content-Type")) hasType = true;
      appendField(out, name, value);
    }
    bool allowed = bodyAllowed(status);
    if (!hasType && allowed && !body.empty()) appendField(out, "Content-Type", sniffContentType(body));
    if (!hasDate) appendField(out, "Date", dates().get());
    if (allowed) appendField(out, "Content-Length", std::to_string(body.size()));
    if (close) appendField(out, "Connection", "close");
    else if (version_ == 10) appendField(out, "Connection", "keep-alive");
    out.append("\r\n");

    close_ = close;
    bool sendBody = allowed && !head_ && !body.empty();
    if (Clock::now() >= writeDeadline_) return fail();
    if (sendBody && body.size() >= kSendfileMin && w.staticBody().data() == body.data()) {
      int64_t offset = program_file::fileOffset(body);
      if (offset >= 0) {
        fileOffset_ = offset;
        fileLeft_ = body.size();
        headSent_ = 0;
        response_ = std::move(response);
        boost::system::error_code ec;
        stream_.socket().native_non_blocking(true, ec);
        if (ec) return fail();
        writeTimer_.expires_at(writeDeadline_);
        sendingFile_ = true;
        writeTimer_.async_wait([self = shared_from_this()](beast::error_code ec) {
          if (!ec && self->sendingFile_) self->fail();  // the write limit passed
        });
        return sendFromFile();
      }
    }
    stream_.expires_at(writeDeadline_);
    std::array<asio::const_buffer, 2> bufs{asio::buffer(head_buf_),
                                           sendBody ? asio::buffer(body.data(), body.size()) : asio::const_buffer()};
    response_ = std::move(response);  // keeps the body alive until written
    asio::async_write(stream_, bufs, [self = shared_from_this()](beast::error_code ec, size_t) {
      self->afterWrite(ec);
    });
  }

  // Writes the head, then the body with sendfile; waits for the socket when it is full.
  void sendFromFile() {
    if (closing_) return fail();
    auto socket = static_cast<std::uintptr_t>(stream_.socket().native_handle());
    program_file::Step step = program_file::sendHead(socket, head_buf_, headSent_);
    if (step == program_file::Step::done) step = program_file::sendFromFile(socket, fileOffset_, fileLeft_);
    if (step == program_file::Step::wait) return waitWritable();
    if (step == program_file::Step::failed) return fail();
    sendingFile_ = false;
    writeTimer_.cancel();
    afterWrite({});
  }

  void waitWritable() {
    stream_.socket().async_wait(tcp::socket::wait_write, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return self->fail();
      self->sendFromFile();
    });
  }

  static void appendField(std::string& out, std::string_view name, std::string_view value) {
    out.append(name);
    out.append(": ");
    // a field value never carries a line break onto the wire
    for (char c : value) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
    out.append("\r\n");
  }

  void afterWrite(beast::error_code ec) {
    response_.reset();
    if (ec || close_ || closing_) return fail();
    waitIdle();
  }

  // An error answer to a request that never reaches a handler; closes afterwards.
  void replyError(int status, std::string_view text) {
    head_buf_ = "HTTP/1.1 " + std::to_string(status) + " " + statusText(status) +
                "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" +
                std::string(text);
    close_ = true;
    stream_.expires_after(opts_.writeTimeout);
    asio::async_write(stream_, asio::buffer(head_buf_),
                      [self = shared_from_this()](beast::error_code, size_t) { self->fail(); });
  }

  void fail() {
    req_.reset();
    writeTimer_.cancel();
    boost::system::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.close();
  }

  beast::tcp_stream stream_;
  asio::steady_timer writeTimer_;  // write limit of a body sent from the program file
  Core& server_;
  const ServerOptions& opts_;
  beast::flat_buffer buffer_;
  std::optional<beast::http::request_parser<beast::http::string_body>> parser_;
  std::shared_ptr<Request> req_;  // the request being read, from its head on
  std::string remote_;
  Clock::time_point start_;          // first byte of the current request
  Clock::time_point writeDeadline_;  // end of headers + write limit
  unsigned version_ = 11;
  bool keepAlive_ = true;
  bool head_ = false;
  bool close_ = false;
  bool closing_ = false;
  std::string head_buf_;
  std::shared_ptr<Response> response_;  // the answer being written
  size_t headSent_ = 0;                  // sendfile path: head bytes written
  int64_t fileOffset_ = 0;               // sendfile path: next body byte in the program file
  size_t fileLeft_ = 0;                  // sendfile path: body bytes still to send
  bool sendingFile_ = false;             // sendfile path: a body is on its way
  bool readingHead_ = false;             // a read of head bytes is outstanding
  std::atomic<bool> dropped_{false};     // a bound chose this connection to close
  // guarded by Core::mu
  size_t headCharge_ = 0;  // bytes of an unfinished head counted in Core::heads
  uint64_t idleKey_ = 0;   // its place in Core::idle; 0: not idle
  bool counted_ = true;    // counted in Core::connections
};

bool Core::admit(std::shared_ptr<Session>& idleVictim) {
  std::lock_guard<std::mutex> lock(mu);
  if (connections >= maxConnections && !idle.empty()) {
    Session* s = idle.begin()->second;
    idle.erase(idle.begin());
    s->idleKey_ = 0;
    s->dropped_ = true;
    if (s->counted_) {
      s->counted_ = false;
      connections--;
    }
    idleVictim = s->weak_from_this().lock();  // empty when it is being destroyed already
  }
  if (connections >= maxConnections) {
    auto now = Clock::now();
    if (now - lastBoundLog >= std::chrono::minutes(1)) {
      lastBoundLog = now;
      std::fprintf(stderr, "http: %zu conexões abertas, o limite: novas conexões são recusadas\n", connections);
    }
    return false;
  }
  connections++;
  return true;
}

void Core::forget(Session* s) {
  std::lock_guard<std::mutex> lock(mu);
  live.erase(s);
  if (s->counted_) connections--;
  if (s->idleKey_ != 0) idle.erase(s->idleKey_);
  if (s->headCharge_ != 0) {
    heads.erase({s->headCharge_, s});
    headBytes -= s->headCharge_;
  }
  trimAfterFloodLocked();
}

void Core::trimAfterFloodLocked() {
  // Worth it once half of what was held, and at least 8 MB, is gone: so the memory goes
  // back as a flood ends, not at every dip of a steady load.
  size_t held = heldLocked();
  highWater = std::max(highWater, held);
  if (trimming || highWater - held < (8 << 20) || held > highWater / 2) return;
  trimming = true;
  highWater = held;
  workers.submit([this] {
    base::releaseFreedMemory();
    std::lock_guard<std::mutex> lock(mu);
    trimming = false;
    trimAfterFloodLocked();  // what closed while this ran
  });
}

void Core::enterIdle(Session* s) {
  std::lock_guard<std::mutex> lock(mu);
  if (s->dropped_) return;
  s->idleKey_ = ++idleSeq;
  idle.emplace(s->idleKey_, s);
}

bool Core::leaveIdle(Session* s) {
  std::lock_guard<std::mutex> lock(mu);
  if (s->idleKey_ != 0) idle.erase(s->idleKey_);
  s->idleKey_ = 0;
  return !s->dropped_;
}

bool Core::chargeHead(Session* s, size_t bytes) {
  std::vector<std::shared_ptr<Session>> victims;
  bool self = true;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (s->dropped_) return false;
    if (s->headCharge_ != 0) {
      heads.erase({s->headCharge_, s});
      headBytes -= s->headCharge_;
    }
    s->headCharge_ = bytes;
    if (bytes != 0) {
      heads.emplace(bytes, s);
      headBytes += bytes;
    }
    highWater = std::max(highWater, heldLocked());
    while (headBytes > options.maxHeaderBytesInFlight && !heads.empty()) {
      auto largest = std::prev(heads.end());
      Session* v = largest->second;
      headBytes -= largest->first;
      heads.erase(largest);
      v->headCharge_ = 0;
      v->dropped_ = true;
      if (v == s) self = false;
      else if (auto p = v->weak_from_this().lock()) victims.push_back(std::move(p));
    }
  }
  for (auto& v : victims) asio::post(v->executor(), [v] { v->onDropped(); });
  return self;
}

bool Core::releaseHead(Session* s) {
  std::lock_guard<std::mutex> lock(mu);
  if (s->headCharge_ != 0) {
    heads.erase({s->headCharge_, s});
    headBytes -= s->headCharge_;
    s->headCharge_ = 0;
  }
  return !s->dropped_;
}

void Server::Impl::accept() {
  accepting = true;
  acceptor.async_accept(asio::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) return acceptEnded();
      // running out of descriptors and the like: try again shortly
      auto timer = std::make_shared<asio::steady_timer>(acceptor.get_executor(), std::chrono::milliseconds(5));
      timer->async_wait([this, timer](beast::error_code) {
        if (acceptor.is_open()) accept();
        else acceptEnded();
      });
      return;
    }
    // A connection accepted as the server closes is closed here, before this accept counts
    // as ended: nothing else holds it yet, and close() waits for that end.
    std::shared_ptr<Session> idleVictim;
    if (!core.admit(idleVictim)) {
      // at the connection bound with none idle: refused at once
      boost::system::error_code ignored;
      socket.close(ignored);
    } else {
      if (idleVictim) asio::post(idleVictim->executor(), [idleVictim] { idleVictim->closeNow(); });
      auto s = std::make_shared<Session>(std::move(socket), core);
      if (add(s)) asio::dispatch(s->executor(), [s] { s->start(); });
      else s->closeNow();
    }
    if (acceptor.is_open()) accept();
    else acceptEnded();
  });
}

void Server::Impl::acceptEnded() {
  accepting = false;
  if (auto f = std::move(onAcceptEnded)) {
    onAcceptEnded = nullptr;
    f();
  }
}

bool Server::Impl::add(const std::shared_ptr<Session>& s) {
  std::lock_guard<std::mutex> lock(mu);
  if (closed) return false;
  std::lock_guard<std::mutex> coreLock(core.mu);
  core.live.insert(s.get());
  return true;
}

void Server::Impl::closeAll() {
  std::vector<std::shared_ptr<Session>> live;
  {
    std::lock_guard<std::mutex> lock(mu);
    closed = true;
    std::lock_guard<std::mutex> coreLock(core.mu);
    for (Session* s : core.live)
      if (auto p = s->weak_from_this().lock()) live.push_back(std::move(p));  // empty: being destroyed
    core.live.clear();
  }
  auto pending = std::make_shared<std::atomic<size_t>>(live.size() + 1);
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  auto finish = [pending, done] {
    if (pending->fetch_sub(1) == 1) done->set_value();
  };
  asio::post(acceptor.get_executor(), [this, finish] {
    boost::system::error_code ec;
    acceptor.close(ec);
    // The outstanding accept ends with its handler; done only then, or a connection the
    // system already accepted would stay open until the server is destroyed.
    if (accepting) onAcceptEnded = finish;
    else finish();
  });
  for (auto& s : live)
    asio::post(s->executor(), [s, finish] {
      s->closeNow();
      finish();
    });
  if (running.load()) {
    // The io threads carry the closing out; they run only short handlers, so this ends
    // quickly however loaded the machine. The bound only keeps a wedged thread from
    // holding the process forever.
    future.wait_for(std::chrono::seconds(60));
  } else {
    ioc.poll();
  }
}

Server::Server(Handler handler, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(handler), options)) {}

Server::~Server() {
  close();
  for (auto& t : impl_->ioThreads)
    if (t.joinable()) t.join();
  impl_->core.workers.stop();
  impl_->ioc.stop();
}

base::Status Server::listen(const std::string& address) {
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return base::Status::Error("listen " + address + ": missing port in address");
  std::string host = address.substr(0, colon);
  std::string port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  tcp::endpoint ep;
  bool dualStack = false;
  if (host.empty()) {
    // every interface, IPv6 and IPv4 alike
    ep = tcp::endpoint(tcp::v6(), 0);
    dualStack = true;
  } else {
    tcp::resolver resolver(impl_->ioc);
    auto results = resolver.resolve(host, "0", tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec || results.empty()) return base::Status::Error("listen tcp " + address + ": " + ec.message());
    ep = results.begin()->endpoint();
    for (const auto& r : results)  // a name such as "localhost": IPv4 first
      if (r.endpoint().address().is_v4()) {
        ep = r.endpoint();
        break;
      }
  }
  {
    char* end = nullptr;
    unsigned long p = port.empty() ? 0 : std::strtoul(port.c_str(), &end, 10);
    if ((!port.empty() && *end != '\0') || p > 65535)
      return base::Status::Error("listen tcp " + address + ": invalid port");
    ep.port(static_cast<unsigned short>(p));
  }
  auto& a = impl_->acceptor;
  a.open(ep.protocol(), ec);
  if (ec && dualStack) {  // no IPv6 on this machine
    ep = tcp::endpoint(tcp::v4(), ep.port());
    dualStack = false;
    ec.clear();
    a.open(ep.protocol(), ec);
  }
  if (!ec && dualStack) a.set_option(asio::ip::v6_only(false), ec);
  if (!ec) a.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) a.bind(ep, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    boost::system::error_code ignored;
    a.close(ignored);
    return base::Status::Error("listen tcp " + address + ": " + ec.message());
  }
  auto local = a.local_endpoint(ec);
  auto addr = local.address();
  impl_->boundAddress = addr.is_v6() ? "[" + addr.to_string() + "]:" + std::to_string(local.port())
                                     : addr.to_string() + ":" + std::to_string(local.port());
  impl_->listening = true;
  return base::Status::OK();
}

std::string Server::address() const { return impl_->boundAddress; }

base::Status Server::serve() {
  if (!impl_->listening) return base::Status::Error("serve: not listening");
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    if (impl_->closed) return base::Status::OK();
  }
  impl_->running = true;
  asio::post(impl_->acceptor.get_executor(), [this] { impl_->accept(); });
  for (int i = 1; i < impl_->core.options.ioThreads; i++)
    impl_->ioThreads.emplace_back([this] { program_file::runIo(impl_->ioc); });
  program_file::runIo(impl_->ioc);
  return base::Status::OK();
}

void Server::serveInBackground() {
  if (!impl_->listening) return;
  impl_->running = true;
  asio::post(impl_->acceptor.get_executor(), [this] { impl_->accept(); });
  int n = impl_->core.options.ioThreads < 1 ? 1 : impl_->core.options.ioThreads;
  for (int i = 0; i < n; i++) impl_->ioThreads.emplace_back([this] { program_file::runIo(impl_->ioc); });
}

void Server::close() {
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    if (impl_->closed) return;
  }
  impl_->closeAll();
  impl_->ioc.stop();
}

}  // namespace http
