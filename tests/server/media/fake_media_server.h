#pragma once
// A stand-in for the media server's room service on loopback: records every request
// and answers as the test scripts it (status, body, delay).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testing_media {

struct Recorded {
  std::string method, target, authorization, contentType, body;
};

struct Reply {
  int status = 200;
  std::string body = "{}";
  std::chrono::milliseconds delay{0};
  std::string extraHeaders;  // whole header lines, each ending in "\r\n"
};

class FakeMediaServer {
 public:
  using Script = std::function<Reply(const Recorded&)>;

  explicit FakeMediaServer(Script script = nullptr) : script_(std::move(script)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { loop(); });
  }

  ~FakeMediaServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }

  void setScript(Script s) {
    std::lock_guard<std::mutex> l(mu_);
    script_ = std::move(s);
  }
  int port() const { return port_; }
  // The media server URL as configured ("ws://127.0.0.1:port" + path).
  std::string url(const std::string& path = "") const {
    return "ws://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::vector<Recorded> requests() const {
    std::lock_guard<std::mutex> l(mu_);
    return requests_;
  }

 private:
  void loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      serve(c);
      ::close(c);
    }
  }

  static std::string headerValue(const std::string& head, const std::string& name) {
    std::string lower;
    for (char ch : head) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
    std::string key = "\r\n" + name + ":";
    auto at = lower.find(key);
    if (at == std::string::npos) return "";
    auto start = at + key.size();
    auto end = head.find("\r\n", start);
    std::string v = head.substr(start, end - start);
    while (!v.empty() && v.front() == ' ') v.erase(v.begin());
    return v;
  }

  void serve(int c) {
    std::string data;
    char buf[4096];
    size_t headEnd;
    for (;;) {
      headEnd = data.find("\r\n\r\n");
      if (headEnd != std::string::npos) break;
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      data.append(buf, static_cast<size_t>(n));
    }
    std::string head = data.substr(0, headEnd);
    size_t want = std::stoul("0" + headerValue(head, "content-length"));
    std::string body = data.substr(headEnd + 4);
    while (body.size() < want) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      body.append(buf, static_cast<size_t>(n));
    }
    Recorded r;
    auto sp1 = head.find(' ');
    auto sp2 = head.find(' ', sp1 + 1);
    r.method = head.substr(0, sp1);
    r.target = head.substr(sp1 + 1, sp2 - sp1 - 1);
    r.authorization = headerValue(head, "authorization");
    r.contentType = headerValue(head, "content-type");
    r.body = body;
    Script script;
    {
      std::lock_guard<std::mutex> l(mu_);
      requests_.push_back(r);
      script = script_;
    }
    Reply reply = script ? script(r) : Reply{};
    auto until = std::chrono::steady_clock::now() + reply.delay;
    while (!stop_ && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\nContent-Type: application/json\r\n" +
                      "Content-Length: " + std::to_string(reply.body.size()) +
                      "\r\nConnection: close\r\n" + reply.extraHeaders + "\r\n" + reply.body;
    ::send(c, out.data(), out.size(), MSG_NOSIGNAL);
  }

  Script script_;  // guarded by mu_
  mutable std::mutex mu_;
  std::vector<Recorded> requests_;  // guarded by mu_
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace testing_media
