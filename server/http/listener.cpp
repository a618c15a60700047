/*
 * Opens a listening socket and hands each accepted connection to a callback. listen() must succeed
 * before start(), which sets off a chain where each accept handler issues the next one. close()
 * ends the chain and reports once no accept is pending. The handlers capture this, so the Listener
 * must outlive them.
 */
#include "server/http/listener.h"

#include <cstdlib>
#include <memory>

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

namespace http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

Listener::Listener(asio::io_context& ioc) : ioc_(ioc), acceptor_(asio::make_strand(ioc)) {}

base::Status Listener::listen(const std::string& address) {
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
    tcp::resolver resolver(ioc_);
    // Only the host is resolved here, with "0" as a placeholder service; the real port is parsed
    // and put into the endpoint below.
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
    // An empty port counts as 0, letting the system choose. Text left after the digits, as in
    // "80a", or a value above 65535 is an error.
    if ((!port.empty() && *end != '\0') || p > 65535)
      return base::Status::Error("listen tcp " + address + ": invalid port");
    ep.port(static_cast<unsigned short>(p));
  }
  auto& a = acceptor_;
  a.open(ep.protocol(), ec);
  if (ec && dualStack) {  // no IPv6 on this machine
    ep = tcp::endpoint(tcp::v4(), ep.port());
    dualStack = false;
    ec.clear();
    a.open(ep.protocol(), ec);
  }
  // This and the address reuse option have to be set before bind to take effect. Each step runs
  // only if the previous ones succeeded, so ec keeps the first failure.
  if (!ec && dualStack) a.set_option(asio::ip::v6_only(false), ec);
  if (!ec) a.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) a.bind(ep, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    boost::system::error_code ignored;
    // Leaves the acceptor closed after a failure, so listen() can be called again with another
    // address.
    a.close(ignored);
    return base::Status::Error("listen tcp " + address + ": " + ec.message());
  }
  // Asked from the socket rather than taken from ep, because with port 0 only the bound socket
  // knows the chosen port.
  auto local = a.local_endpoint(ec);
  auto addr = local.address();
  boundAddress_ = addr.is_v6() ? "[" + addr.to_string() + "]:" + std::to_string(local.port())
                               : addr.to_string() + ":" + std::to_string(local.port());
  listening_ = true;
  return base::Status::OK();
}

void Listener::start(std::function<void(tcp::socket)> onAccept) {
  onAccept_ = std::move(onAccept);
  asio::post(acceptor_.get_executor(), [this] { accept(); });
}

void Listener::accept() {
  accepting_ = true;
  // Each socket gets a new strand, so handlers of different connections can run in parallel while
  // those of one connection do not.
  acceptor_.async_accept(asio::make_strand(ioc_), [this](boost::system::error_code ec, tcp::socket socket) {
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return acceptEnded();
      // running out of descriptors and the like: try again shortly
      auto timer = std::make_shared<asio::steady_timer>(acceptor_.get_executor(), std::chrono::milliseconds(5));
      // The handler holds the timer's shared_ptr, as destroying the timer would cancel the wait.
      // accepting_ stays true meanwhile, so a close() during the pause has its callback run from
      // here.
      timer->async_wait([this, timer](boost::system::error_code) {
        if (acceptor_.is_open()) accept();
        else acceptEnded();
      });
      return;
    }
    onAccept_(std::move(socket));
    if (acceptor_.is_open()) accept();
    else acceptEnded();
  });
}

void Listener::acceptEnded() {
  accepting_ = false;
  // The callback is taken out and the member cleared before the call, so it runs at most once.
  if (auto f = std::move(onAcceptEnded_)) {
    onAcceptEnded_ = nullptr;
    f();
  }
}

void Listener::close(std::function<void()> done) {
  // Posting to the strand keeps the close and the accepting_ test from interleaving with an accept
  // handler on another thread.
  asio::post(acceptor_.get_executor(), [this, done = std::move(done)]() mutable {
    boost::system::error_code ec;
    acceptor_.close(ec);
    // The outstanding accept ends with its handler; done only then, or a connection the
    // system already accepted would stay open until the server is destroyed.
    if (accepting_) onAcceptEnded_ = std::move(done);
    else done();
  });
}

}  // namespace http
