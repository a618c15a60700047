// Requests the server runs on its io threads are answered even while every worker is busy.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <string>

#include <gtest/gtest.h>

#include "server/http/server.h"

namespace http {
namespace {

std::string fetch(int port, const std::string& path) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return "";
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string all;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    all.append(buf, n);
  }
  ::close(fd);
  size_t end = all.find("\r\n\r\n");
  return end == std::string::npos ? "" : all.substr(end + 4);
}

TEST(ServerInline, MemoryAnswersDoNotWaitForBusyWorkers) {
  std::promise<void> release, started;
  std::shared_future<void> released = release.get_future().share();
  std::future<void> slowStarted = started.get_future();
  ServerOptions options;
  options.workerThreads = 1;
  options.maxWorkerThreads = 1;
  options.runOnIoThread = [](const Request& r) { return r.path == "/fast"; };
  Server server(
      [released, &started](const Request& r, Response& w) {
        if (r.path == "/slow") {
          started.set_value();
          released.wait();
        }
        w.write(r.path);
      },
      options);
  ASSERT_TRUE(server.listen("127.0.0.1:0").ok());
  server.serveInBackground();
  int port = std::stoi(server.address().substr(server.address().rfind(':') + 1));

  auto slow = std::async(std::launch::async, [port] { return fetch(port, "/slow"); });
  ASSERT_EQ(slowStarted.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  // The only worker is now held by /slow; /fast runs on the io thread all the same.
  EXPECT_EQ(fetch(port, "/fast"), "/fast");
  release.set_value();
  EXPECT_EQ(slow.get(), "/slow");
  server.close();
}

}  // namespace
}  // namespace http
