/*
 * Answers HTTP requests on a loopback port with canned responses, which a test can delay, stall
 * midway or announce with a different length. One thread accepts connections and hands each to its
 * own worker, which records the raw request, picks the answer by path and closes after one
 * response. A mutex guards what these threads share with the test, so routes can change while the
 * server runs.
 */
#pragma once
// A small HTTP/1.1 server on loopback that plays the public instance's release feed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testfeed {

struct answer {
  int status = 200;
  std::string extraHeaders;          // "Name: value\r\n" lines
  std::string body;
  size_t declaredLength = SIZE_MAX;  // Content-Length to announce; SIZE_MAX: body.size()
  std::chrono::milliseconds headerDelay{0};
  size_t stallAfter = SIZE_MAX;      // bytes of the body sent before stalling
  std::chrono::milliseconds stall{0};
};

class feedServer {
 public:
  feedServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The port stays 0, so the system picks a free one; getsockname reads it back for base().
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { loop(); });
  }
  ~feedServer() {
    // Shutting down the listening socket makes a blocked accept fail, which ends loop(). The
    // acceptor is joined first because it alone adds to workers_, so the list is final when
    // walked.
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    acceptor_.join();
    for (auto& t : workers_) t.join();
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void route(const std::string& path, answer a) {
    std::lock_guard lock(mu_);
    routes_[path] = std::move(a);
  }
  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void loop() {
    while (!stopping_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::lock_guard lock(mu_);
      workers_.emplace_back([this, c] { serve(c); });
    }
  }
  void serve(int c) {
    std::string req;
    char buf[4096];
    while (req.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      req.append(buf, size_t(n));
    }
    std::string path;
    auto sp = req.find(' ');
    // For "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, giving the 6 characters "/a?b=1"; the
    // route lookup then drops the query and uses "/a".
    if (sp != std::string::npos) path = req.substr(sp + 1, req.find(' ', sp + 1) - sp - 1);
    answer a;
    {
      // The answer is copied out under the lock, so the delays below hold up no other request.
      std::lock_guard lock(mu_);
      requests_.push_back(req);
      auto it = routes_.find(path.substr(0, path.find('?')));
      if (it == routes_.end()) a.status = 404;
      else a = it->second;
    }
    std::this_thread::sleep_for(a.headerDelay);
    size_t length = a.declaredLength == SIZE_MAX ? a.body.size() : a.declaredLength;
    std::string head = "HTTP/1.1 " + std::to_string(a.status) + " X\r\nContent-Length: " +
                       std::to_string(length) + "\r\nConnection: close\r\n" + a.extraHeaders + "\r\n";
    sendAll(c, head);
    std::string_view body = a.body;
    if (a.stallAfter < body.size()) {
      sendAll(c, body.substr(0, a.stallAfter));
      std::this_thread::sleep_for(a.stall);
      body.remove_prefix(a.stallAfter);
    }
    sendAll(c, body);
    ::shutdown(c, SHUT_WR);
    // Reads until the client closes, since closing with unread input can reset the connection and
    // lose the response's tail.
    while (::recv(c, buf, sizeof buf, 0) > 0) {}
    ::close(c);
  }
  static void sendAll(int c, std::string_view d) {
    while (!d.empty()) {
      // MSG_NOSIGNAL turns a client that hung up into an error return instead of a SIGPIPE that
      // would end the test process.
      ssize_t n = ::send(c, d.data(), d.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      d.remove_prefix(size_t(n));
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> workers_;       // guarded by mu_
  std::map<std::string, answer> routes_;   // guarded by mu_
  std::vector<std::string> requests_;      // guarded by mu_
};

}  // namespace testfeed
