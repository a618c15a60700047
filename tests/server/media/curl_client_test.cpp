// The outgoing HTTP client: headers, body cap, streaming, no redirects, the head callback,
// the context.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "server/http/client.h"
#include "tests/support/http_stub.h"

namespace {

using Recorded = support::StubRequest;
using Reply = support::StubReply;

// Walks one stub server through a normal exchange, the body cap, streaming, a redirect and a
// refused scheme. The same response object is reused for all the calls, so each send must leave
// only its own result in it.
TEST(CurlClient, HeadersBodyCapAndStreaming) {
  // The stub picks its answer by target; any other path echoes the request body after "ok:", which
  // shows that the body arrived.
  support::HttpStub server([](const Recorded& r) {
    if (r.target == "/big") return Reply{200, std::string(5000, 'b')};
    if (r.target == "/moved") return Reply{301, "", {}, "Location: /echo\r\n"};
    return Reply{201, "ok:" + r.body, {}, "Content-Type: application/json\r\n"};
  });
  std::string base = server.base();

  http::ClientRequest req;
  req.method = "POST";
  req.url = base + "/echo";
  req.headers.set("Authorization", "Bearer abc");
  req.body = "hello";
  http::ClientResponse resp;
  ASSERT_TRUE(http::send(base::Context::background(), req, resp).ok());
  EXPECT_EQ(resp.status, 201);
  EXPECT_EQ(resp.body, "ok:hello");
  // The stub sent "Content-Type", so this lookup also shows that header names match regardless of
  // case.
  EXPECT_EQ(resp.headers.get("content-type"), "application/json");
  EXPECT_EQ(server.requests().back().header("Authorization"), "Bearer abc");
  EXPECT_EQ(server.requests().back().method, "POST");

  http::ClientRequest big;
  big.url = base + "/big";
  // One byte below the 5000 the stub sends, so the request fails; at exactly 5000 below it passes,
  // which makes the cap inclusive.
  big.maxBodyBytes = 4999;
  EXPECT_EQ(http::send(base::Context::background(), big, resp).message(), "response body too large");
  big.maxBodyBytes = 5000;
  std::string streamed;
  // With onBody set the bytes go to the callback and resp.body stays empty. Returning true asks
  // for more.
  big.onBody = [&](std::string_view chunk) {
    streamed.append(chunk);
    return true;
  };
  ASSERT_TRUE(http::send(base::Context::background(), big, resp).ok());
  EXPECT_EQ(streamed, std::string(5000, 'b'));
  EXPECT_TRUE(resp.body.empty());
  // A callback that returns false ends the transfer, and the request then reports an error rather
  // than a short success.
  big.onBody = [](std::string_view) { return false; };
  EXPECT_FALSE(http::send(base::Context::background(), big, resp).ok());

  http::ClientRequest moved;
  moved.url = base + "/moved";
  ASSERT_TRUE(http::send(base::Context::background(), moved, resp).ok());
  EXPECT_EQ(resp.status, 301);  // answered as is, never followed
  EXPECT_EQ(resp.headers.get("Location"), "/echo");
  // The last request the stub recorded is still /moved, so the client sent nothing to the Location
  // target.
  EXPECT_EQ(server.requests().back().target, "/moved");

  http::ClientRequest other;
  // A file URL must be refused, or the client would read local files.
  other.url = "file:///etc/hostname";
  EXPECT_FALSE(http::send(base::Context::background(), other, resp).ok());
}

// onHead sees the final status and headers before any body byte; its error is the request's.
TEST(CurlClient, HeadCallbackComesFirstAndCanEndTheRequest) {
  support::HttpStub server([](const Recorded& r) {
    if (r.target == "/missing") return Reply{404, "nada"};
    return Reply{200, std::string(3000, 'x'), {}, "X-Size: 3000\r\n"};
  });
  std::vector<std::string> seen;
  http::ClientRequest req;
  req.url = server.base() + "/file";
  req.onHead = [&](int status, const http::Headers& h) {
    // A missing header reads as an empty string, which is why the 404 case below expects "head 404
    // " with a trailing space.
    seen.push_back("head " + std::to_string(status) + " " + h.get("x-size"));
    return status == 200 ? base::Status::OK() : base::Status::Error("sem arquivo");
  };
  req.onBody = [&](std::string_view chunk) {
    // The 3000 bytes may arrive in several chunks, so only the first adds an entry and the
    // expected list does not depend on how they are split.
    if (seen.back().rfind("body", 0) != 0) seen.push_back("body");
    return !chunk.empty();
  };
  http::ClientResponse resp;
  ASSERT_TRUE(http::send(base::Context::background(), req, resp).ok());
  EXPECT_EQ(seen, (std::vector<std::string>{"head 200 3000", "body"}));

  seen.clear();
  req.url = server.base() + "/missing";
  EXPECT_EQ(http::send(base::Context::background(), req, resp).message(), "sem arquivo");
  EXPECT_EQ(seen, (std::vector<std::string>{"head 404 "}));  // no body byte handed on
}

// A peer that sends nothing: the context's end stops the wait promptly, with its own error.
TEST(CurlClient, ContextEndsASilentRequest) {
  // The stub holds its answer for 5000 ms; finishing within the 3000 ms limit below therefore
  // proves that the context ended the wait, not the reply.
  support::HttpStub server([](const Recorded&) { return Reply{200, "tarde", std::chrono::milliseconds(5000)}; });
  http::ClientRequest req;
  req.url = server.base() + "/slow";
  http::ClientResponse resp;

  auto start = std::chrono::steady_clock::now();
  auto st = http::send(base::Context::background()->withTimeout(std::chrono::milliseconds(300)), req, resp);
  EXPECT_EQ(st.message(), "context deadline exceeded");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3000));

  auto ctx = base::Context::background();
  std::thread canceller([ctx] {
    // Leaves time for send to be waiting already, so the cancel comes from another thread in the
    // middle of a request.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ctx->cancel();
  });
  start = std::chrono::steady_clock::now();
  st = http::send(ctx, req, resp);
  // A thread must be joined before it is destroyed, or the program terminates.
  canceller.join();
  EXPECT_EQ(st.message(), "context canceled");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3000));
}

}  // namespace
