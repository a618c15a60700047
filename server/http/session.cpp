/*
 * Runs one connection as a chain of asynchronous steps: read a head, check it, read the body, run
 * the handler, write the answer, then wait for the next request. Each pending step holds a shared
 * pointer to the session, so it lives until no step is left; fail() ends the chain by closing the
 * socket and starting nothing new. Socket and parser are used on the session's executor, while a
 * handler may run on a worker thread that posts its response back. Shared limits on connections,
 * heads and bodies are kept in Core, and what a session takes there it must give back.
 */
#include "server/http/session.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>

#include "base/text.h"
#include "server/http/head_writer.h"
#include "server/http/headers.h"
#include "server/http/program_file.h"

namespace http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

// Smaller bodies go out together with the head in one ordinary write.
constexpr size_t kSendfileMin = 16 * 1024;
constexpr size_t kKeptBuffer = 64 * 1024;  // a buffer larger than this shrinks once its head is read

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
    forEachListItem(std::string_view(it->value().data(), it->value().size()), ',', [&](std::string_view coding) {
      if (base::asciiEqualFold(coding, "chunked"))
        ++chunked;
      else if (!coding.empty())
        unknown = true;
      return true;
    });
  }
  if (!any) return 0;
  // Tested first, so "gzip, chunked" gives 501, while "chunked, chunked" or an empty
  // Transfer-Encoding value gives 400.
  if (unknown) return 501;
  if (chunked != 1 || version < 11 || h.find(beast::http::field::content_length) != h.end()) return 400;
  return 0;
}

// A Host value made only of the characters a host, an IP literal and a port use.
bool validHost(std::string_view host) {
  for (unsigned char c : host) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) continue;
    // strchr also finds the terminating zero of the list, so a zero byte needs its own test. An
    // empty host passes.
    if (std::strchr("!$%&'()*+,-.:;=[]_~", c) == nullptr || c == 0) return false;
  }
  return true;
}

}  // namespace

Session::Session(tcp::socket socket, Core& server)
    : stream_(std::move(socket)), writeTimer_(stream_.get_executor()), server_(server), opts_(server.options) {
  // The peer may already be gone; the address is then left unset and the first read or write
  // reports the failure.
  boost::system::error_code ec;
  auto ep = stream_.socket().remote_endpoint(ec);
  if (!ec) {
    auto addr = ep.address();
    remote_ = addr.is_v6() ? "[" + addr.to_string() + "]:" + std::to_string(ep.port())
                           : addr.to_string() + ":" + std::to_string(ep.port());
  }
  stream_.socket().set_option(tcp::no_delay(true), ec);
}

// Core lists live sessions by raw pointer, so it has to be told before this one is gone.
Session::~Session() { server_.forget(this); }

void Session::start() {
  // the first request's limits run from the accept
  start_ = Clock::now();
  readHeader();
}

// Sets closing_ before closing the socket, so that steps already under way see it and end in
// fail() when they complete.
void Session::closeNow() {
  closing_ = true;
  boost::system::error_code ec;
  stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
  stream_.socket().close(ec);
}

void Session::onDropped() {
  // Only a waiting read has to be woken. Its handler looks at dropped_ before the error code,
  // because the cancelled read ends with an error.
  if (readingHead_) {
    boost::system::error_code ec;
    stream_.socket().cancel(ec);  // the read ends and sees dropped_
  }
}

void Session::waitIdle() {
  // The client may have sent its next request along with the last one. Those bytes are already
  // here, so waiting for the socket could stall on a request that has fully arrived.
  if (buffer_.size() > 0) {
    start_ = Clock::now();
    return readHeader();
  }
  stream_.expires_after(opts_.idleTimeout);
  server_.enterIdle(this);
  stream_.async_read_some(buffer_.prepare(4096),
                          [self = shared_from_this()](beast::error_code ec, size_t n) {
                            // leaveIdle() stands first so that it runs even when the read failed;
                            // otherwise the session would stay listed as idle.
                            if (!self->server_.leaveIdle(self.get()) || ec) return self->fail();
                            self->buffer_.commit(n);
                            self->start_ = Clock::now();
                            self->readHeader();
                          });
}

void Session::readHeader() {
  if (closing_) return fail();
  // A Beast parser handles one message, so each request gets a new one.
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(
      std::min<size_t>(opts_.maxHeaderBytes, std::numeric_limits<std::uint32_t>::max())));
  parser_->body_limit(opts_.maxBodyBytes);
  // Counted from start_ and not from the latest read, so a client sending one byte at a time does
  // not extend the limit.
  stream_.expires_at(start_ + opts_.readHeaderTimeout);
  parseHead();
}

// Feeds the buffer to the parser until the head is complete, asking readHeadSome() for more in
// between. An unfinished head stays in buffer_ and is charged to the shared limit by its size. The
// charge is released once the head is complete or refused, and bytes after the head stay in
// buffer_ for the body or the next request.
void Session::parseHead() {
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

void Session::readHeadSome() {
  size_t room = buffer_.capacity() - buffer_.size();
  // Fills the room already allocated before growing: with capacity 4096 and 1000 bytes held it
  // asks for 3096. A full buffer grows by at least 512, and one read takes at most 64 KiB.
  auto space = buffer_.prepare(std::clamp<size_t>(room, 512, 65536));
  readingHead_ = true;
  stream_.async_read_some(space, [self = shared_from_this()](beast::error_code ec, size_t n) {
    self->readingHead_ = false;
    if (self->dropped_) return self->dropHead();
    self->buffer_.commit(n);
    // An end of stream in the middle of a head is an error to answer; before the first byte it is
    // just a client that has finished, and onHeader() closes without an answer.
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

void Session::dropHead() {
  auto data = buffer_.data();
  std::string_view held(static_cast<const char*>(data.data()), data.size());
  // Must be worked out before buffer_ is replaced, because held points into it. Replacing the
  // buffer frees the memory for which the session was dropped.
  bool lineDone = held.find('\n') != std::string_view::npos;
  buffer_ = beast::flat_buffer();
  parser_.reset();
  if (lineDone && !closing_) return replyError(431, "431 Request Header Fields Too Large");
  fail();
}

void Session::onHeader(beast::error_code ec) {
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
  // The write limit starts here, so the time spent reading the body and running the handler counts
  // against it.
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
  // No body follows, so nothing is reserved and the body limits do not apply.
  if (parser_->is_done()) return dispatch();
  size_t limit = opts_.maxBodyBytes;
  if (opts_.bodyLimit) limit = std::min(limit, opts_.bodyLimit(*req_));
  if (parser_->content_length() && *parser_->content_length() > limit)
    return replyError(413, "413 Request Entity Too Large");
  // A chunked body has no length to check beforehand; the parser stops it during readBody() once
  // it passes this limit.
  parser_->body_limit(limit);
  // Held from now until the handler is done with the body (the Request's deleter).
  size_t held = parser_->content_length() ? static_cast<size_t>(*parser_->content_length()) : limit;
  if (!server_.reserveBody(held)) return replyError(503, "503 Service Unavailable");
  holdBody(held);
  auto expect = h[beast::http::field::expect];
  // Sent only after all checks on the head have passed, so a client that waits for it learns of a
  // refusal before sending the body.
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

void Session::readBody() {
  // Runs from the start of the request, so the time the head took is already used up.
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

// Copies the head out of the parser, because bodyLimit needs a Request before the body is read.
// The Host header is used only if the target did not supply a host.
std::shared_ptr<Request> Session::headRequest() {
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

// Ties the reservation to the life of the Request, so every way out gives it back once: the
// handler finishing as well as fail() dropping req_. The deleter frees the body before lowering
// the count, and it captures Core rather than the session.
void Session::holdBody(size_t bytes) {
  Core* core = &server_;
  std::shared_ptr<Request> head = std::move(req_);
  req_ = std::shared_ptr<Request>(new Request(std::move(*head)), [core, bytes](Request* r) {
    delete r;
    core->releaseBody(bytes);
  });
}

void Session::dispatch() {
  // No socket operation runs while the handler works. writeResponse() compares the clock with
  // writeDeadline_ instead.
  stream_.expires_never();
  auto msg = parser_->release();
  parser_.reset();
  std::shared_ptr<Request> req = std::move(req_);
  req->body = std::move(msg.body());
  // Saved in members because both the message and the request are gone by the time the answer is
  // written.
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
    // Back to the session's executor, since the worker must not touch the socket.
    asio::post(self->executor(), [self, w = std::move(w)]() mutable { self->writeResponse(std::move(w)); });
  });
}

void Session::runHandler(const Request& req, Response& w) {
  try {
    server_.handler(req, w);
  } catch (...) {
    if (!w.headerWritten()) {
      // Starts over with an empty response so that headers or settings from the failed handler do
      // not end up in the 500 answer.
      w = Response();
      textError(w, 500, "500 Internal Server Error");
    }
  }
}

void Session::writeResponse(std::shared_ptr<Response> response) {
  if (closing_) return fail();
  const Response& w = *response;
  close_ = writeHead(head_buf_, w, version_, keepAlive_);
  std::string_view body = w.bodyView();
  // HEAD, 204 and 304 answers send the head alone, even if the handler wrote a body.
  bool sendBody = bodyAllowed(w.status()) && !head_ && !body.empty();
  // A handler that used up the write limit gets its connection closed without an answer.
  if (Clock::now() >= writeDeadline_) return fail();
  // Equal pointers show that the body is still the static view and not a copy in body_. If
  // fileOffset() finds no place for it in the file, the ordinary write below is used.
  if (sendBody && body.size() >= kSendfileMin && w.staticBody().data() == body.data()) {
    int64_t offset = program_file::fileOffset(body);
    if (offset >= 0) {
      fileOffset_ = offset;
      fileLeft_ = body.size();
      headSent_ = 0;
      response_ = std::move(response);
      boost::system::error_code ec;
      // sendFromFile() uses the native socket directly, and a full send buffer must make it return
      // and wait rather than block the io thread.
      stream_.socket().native_non_blocking(true, ec);
      if (ec) return fail();
      // Direct sends bypass the stream's own timeout, so a separate timer enforces the limit.
      writeTimer_.expires_at(writeDeadline_);
      sendingFile_ = true;
      writeTimer_.async_wait([self = shared_from_this()](beast::error_code ec) {
        // cancel() cannot recall a timer handler that is already queued; the flag keeps such a
        // late one from closing a connection whose file is fully sent.
        if (!ec && self->sendingFile_) self->fail();  // the write limit passed
      });
      return sendFromFile();
    }
  }
  stream_.expires_at(writeDeadline_);
  // Head and body go out in one gathered write. Both buffers are only referenced, so head_buf_ and
  // response_ must stay unchanged until it completes.
  std::array<asio::const_buffer, 2> bufs{asio::buffer(head_buf_),
                                         sendBody ? asio::buffer(body.data(), body.size()) : asio::const_buffer()};
  response_ = std::move(response);  // keeps the body alive until written
  asio::async_write(stream_, bufs, [self = shared_from_this()](beast::error_code ec, size_t) {
    self->afterWrite(ec);
  });
}

// Runs again each time the socket becomes writable. Progress is kept in headSent_, fileOffset_ and
// fileLeft_, so a later call goes on where the previous one stopped, and the file part starts only
// after the whole head is out.
void Session::sendFromFile() {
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

void Session::waitWritable() {
  stream_.socket().async_wait(tcp::socket::wait_write, [self = shared_from_this()](beast::error_code ec) {
    if (ec) return self->fail();
    self->sendFromFile();
  });
}

void Session::afterWrite(beast::error_code ec) {
  response_.reset();
  // close_ carries the decision made with the head, or true after an error answer; otherwise the
  // connection is kept for another request.
  if (ec || close_ || closing_) return fail();
  waitIdle();
}

void Session::replyError(int status, std::string_view text) {
  head_buf_ = errorAnswer(status, text);
  close_ = true;
  // Uses a fresh limit because writeDeadline_ is not yet set for this request when its head is
  // refused. The connection closes whether or not the write succeeds.
  stream_.expires_after(opts_.writeTimeout);
  asio::async_write(stream_, asio::buffer(head_buf_),
                    [self = shared_from_this()](beast::error_code, size_t) { self->fail(); });
}

// Can run twice for one connection, as when the write timer closes it and the pending wait then
// ends with an error; each step here tolerates that. Resetting req_ returns any body reservation
// still held.
void Session::fail() {
  req_.reset();
  writeTimer_.cancel();
  boost::system::error_code ec;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream_.close();
}

}  // namespace http
