#pragma once
// Accepts the connections of one listening address. Everything but listen() runs on the
// acceptor's strand.
#include <functional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/status.h"

namespace http {

class Listener {
 public:
  explicit Listener(boost::asio::io_context& ioc);

  // Binds and listens on "host:port" (port 0 picks one; an empty host: every interface).
  base::Status listen(const std::string& address);
  bool listening() const { return listening_; }
  // "ip:port" actually bound; valid after listen.
  const std::string& address() const { return boundAddress_; }
  // Starts accepting; every connection goes to `onAccept`, on the acceptor's strand, with
  // a strand of its own. Accepting stops only with close().
  void start(std::function<void(boost::asio::ip::tcp::socket)> onAccept);
  // Closes the acceptor; `done` runs once the outstanding accept has ended (a connection
  // the system accepted already still reaches onAccept first).
  void close(std::function<void()> done);

 private:
  void accept();
  void acceptEnded();

  boost::asio::io_context& ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::function<void(boost::asio::ip::tcp::socket)> onAccept_;
  bool listening_ = false;
  std::string boundAddress_;
  // On the acceptor's strand: an accept is outstanding, and what to run once it has ended
  // after close.
  bool accepting_ = false;
  std::function<void()> onAcceptEnded_;
};

}  // namespace http
