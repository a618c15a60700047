#pragma once
// One connection: reads each request head and body within the server's bounds, hands the
// request to the worker pool (or runs it in place), writes the answer and waits for the
// next request. Every member runs on the connection's strand.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "server/http/core.h"
#include "server/http/request.h"
#include "server/http/response.h"

namespace http {

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(boost::asio::ip::tcp::socket socket, Core& server);
  ~Session();

  // Reads the first request; its limits run from now (the accept).
  void start();
  // Closes the connection now; runs on the session's strand.
  void closeNow();
  auto executor() { return stream_.get_executor(); }
  // A bound chose this connection (dropped_ is set); runs on the session's strand.
  void onDropped();

 private:
  friend struct Core;
  using Clock = std::chrono::steady_clock;

  // Waits for the first byte of the next request on a kept connection.
  void waitIdle();
  void readHeader();
  // Parses what the buffer holds; reads more while the head is unfinished, its bytes
  // counted against the budget of heads in flight.
  void parseHead();
  void readHeadSome();
  // Closes a connection the head budget chose: 431 when the request line is complete
  // (enough to answer), a plain close otherwise. Its buffer goes at once.
  void dropHead();
  void onHeader(boost::beast::error_code ec);
  void readBody();
  // The Request of the head just read, without its body.
  std::shared_ptr<Request> headRequest();
  // Makes req_ give `bytes` back to the in-flight count when it is destroyed.
  void holdBody(size_t bytes);
  // Completes the Request with its body and hands it to the worker pool.
  void dispatch();
  void runHandler(const Request& req, Response& w);
  void writeResponse(std::shared_ptr<Response> response);
  // Writes the head, then the body with sendfile; waits for the socket when it is full.
  void sendFromFile();
  void waitWritable();
  void afterWrite(boost::beast::error_code ec);
  // An error answer to a request that never reaches a handler; closes afterwards.
  void replyError(int status, std::string_view text);
  void fail();

  boost::beast::tcp_stream stream_;
  boost::asio::steady_timer writeTimer_;  // write limit of a body sent from the program file
  Core& server_;
  const ServerOptions& opts_;
  boost::beast::flat_buffer buffer_;
  std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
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

}  // namespace http
