// The outgoing HTTP client: headers, body cap, streaming, no redirects.
#include <gtest/gtest.h>

#include "server/http/client.h"
#include "tests/support/http_stub.h"

namespace {

using Recorded = support::StubRequest;
using Reply = support::StubReply;

TEST(CurlClient, HeadersBodyCapAndStreaming) {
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
  ASSERT_TRUE(http::send(http::ClientContext(), req, resp).ok());
  EXPECT_EQ(resp.status, 201);
  EXPECT_EQ(resp.body, "ok:hello");
  EXPECT_EQ(resp.headers.get("content-type"), "application/json");
  EXPECT_EQ(server.requests().back().header("Authorization"), "Bearer abc");
  EXPECT_EQ(server.requests().back().method, "POST");

  http::ClientRequest big;
  big.url = base + "/big";
  big.maxBodyBytes = 4999;
  EXPECT_EQ(http::send(http::ClientContext(), big, resp).message(), "response body too large");
  big.maxBodyBytes = 5000;
  std::string streamed;
  big.onBody = [&](std::string_view chunk) {
    streamed.append(chunk);
    return true;
  };
  ASSERT_TRUE(http::send(http::ClientContext(), big, resp).ok());
  EXPECT_EQ(streamed, std::string(5000, 'b'));
  EXPECT_TRUE(resp.body.empty());
  big.onBody = [](std::string_view) { return false; };
  EXPECT_FALSE(http::send(http::ClientContext(), big, resp).ok());

  http::ClientRequest moved;
  moved.url = base + "/moved";
  ASSERT_TRUE(http::send(http::ClientContext(), moved, resp).ok());
  EXPECT_EQ(resp.status, 301);  // answered as is, never followed
  EXPECT_EQ(resp.headers.get("Location"), "/echo");
  EXPECT_EQ(server.requests().back().target, "/moved");

  http::ClientRequest other;
  other.url = "file:///etc/hostname";
  EXPECT_FALSE(http::send(http::ClientContext(), other, resp).ok());
}

}  // namespace
