// Requests the server runs on its io threads are answered even while every worker is busy.
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "server/http/server.h"
#include "tests/support/http_client.h"

namespace http {
namespace {

std::string fetch(int port, const std::string& path) { return support::httpGet(port, path).body; }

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
