/*
 * Drives http::serveStdio, which reads requests as lines of JSON from one descriptor and writes
 * its answers as lines to another. A test gives run() an Echo handler and raw input; run() feeds
 * and drains two pipes from helper threads while the loop works on the calling thread, and lines()
 * parses what came out. Two kinds of bad input are kept apart: a readable line whose request
 * cannot run is answered 400 and the loop goes on, while a line that cannot be decoded or is too
 * long ends the loop with an error.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "tests/support/system.h"
#include "base/codec.h"
#include "server/http/stdio.h"
#include "tests/server/stdio/answer_body.h"

namespace {

namespace json = boost::json;

// Records what reached the handler and answers by path.
struct Echo {
  // Copies, so that a test can inspect the requests after the loop has ended. The handler captures
  // `this`, so the Echo must outlive it.
  std::vector<http::Request> seen;
  http::Handler handler() {
    return [this](const http::Request& req, http::Response& w) {
      seen.push_back(req);
      if (req.path == "/json") {
        w.headers().set("content-type", "application/json");
        // Two spellings of one name: the answer must join them under X-Multi, with the values in
        // the order they were added.
        w.headers().add("X-Multi", "a");
        w.headers().add("x-multi", "b");
        w.write("{\"ok\":true}\n");
      } else if (req.path == "/html") {
        w.write("<!DOCTYPE html><p>oi</p>");
      } else if (req.path == "/empty") {
        w.headers().set("X-Only", "1");
        w.writeHeader(204);
      } else if (req.path == "/late") {
        // The status goes out before the header is set, so X-Late must be missing from the answer.
        // The body starts with the PNG signature, which is what the type is sniffed from.
        w.writeHeader(201);
        w.headers().set("X-Late", "ignored");
        w.write("\x89PNG\r\n\x1a\n0000");
      } else {
        w.write(req.method + " " + req.target + " " + req.body);
      }
    };
  }
};

// Runs serveStdio over `input` and returns (status, output).
std::pair<base::Status, std::string> run(const http::Handler& h, const std::string& input) {
  int in[2], out[2];
  EXPECT_EQ(support::makePipe(in) ? 0 : -1, 0);
  EXPECT_EQ(support::makePipe(out) ? 0 : -1, 0);
  std::string output;
  // Input and output move on threads of their own because a pipe holds a limited amount: with a
  // long line, writing it all before starting the loop would block for good.
  std::thread writer([&] {
    size_t off = 0;
    while (off < input.size()) {
      ssize_t n = ::write(in[1], input.data() + off, input.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::close(in[1]);
  });
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(out[0], buf, sizeof buf)) > 0) output.append(buf, static_cast<size_t>(n));
  });
  base::Status st = http::serveStdio(h, in[0], out[1]);
  ::close(out[1]);
  ::close(in[0]);  // unblocks the writer when the loop stopped early
  // The order of the closes above matters: the reader ends only once out[1] is closed, and the
  // writer may be stuck in write() until in[0] is closed. Joining earlier could hang.
  writer.join();
  reader.join();
  ::close(out[0]);
  return {st, output};
}

std::vector<json::value> lines(const std::string& output) {
  std::vector<json::value> out;
  size_t start = 0;
  // Each answer must end in a line feed, since the next search starts just past it. json::parse
  // throws on text that is not JSON, which fails the test.
  while (start < output.size()) {
    size_t lf = output.find('\n', start);
    out.push_back(json::parse(output.substr(start, lf - start)));
    start = lf + 1;
  }
  return out;
}

using stdio_test::body;

TEST(Stdio, AnswersInOrderWithHeadersAndBodies) {
  Echo echo;
  // The lines vary on purpose: field names in either case, a CRLF ending, a missing method, a null
  // body and a last line ended only by the end of input.
  std::string input =
      R"({"ID":1,"Method":"GET","Path":"/json"})" "\n"
      R"({"id":2,"method":"POST","path":"/api?room=k%20x","header":{"content-type":["application/json"],"x-tarvelo-SESSION":["t1","t2"]},"body":")" +
      base::base64Encode("{\"a\":1}") + "\"}\r\n" +
      R"({"ID":3,"Path":"/html"})" "\n" +
      R"({"ID":4,"Path":"/empty","Body":null})" "\n" +
      R"({"ID":5,"Path":"/late"})";  // last line without a line feed
  auto [st, output] = run(echo.handler(), input);
  EXPECT_TRUE(st.ok()) << st.message();
  auto answers = lines(output);
  ASSERT_EQ(answers.size(), 5u);
  // Compared as text, not as parsed JSON, so the order of the fields and the spacing are checked
  // too.
  EXPECT_EQ(output.substr(0, output.find('\n')),
            R"({"ID":1,"Status":200,"Header":{"Content-Type":["application/json"],"X-Multi":["a","b"]},"Body":")" +
                base::base64Encode("{\"ok\":true}\n") + "\"}");

  EXPECT_EQ(answers[1].at("ID").as_int64(), 2);
  // The target keeps the query as it was sent (k%20x); only query() below decodes it, to "k x".
  EXPECT_EQ(body(answers[1]), "POST /api?room=k%20x {\"a\":1}");
  const http::Request& post = echo.seen[1];
  EXPECT_EQ(post.path, "/api");
  EXPECT_EQ(post.query("room"), "k x");
  EXPECT_EQ(post.host, "");
  EXPECT_EQ(post.remoteAddr, "");
  EXPECT_FALSE(post.tls);
  EXPECT_EQ(post.headers.values("X-Tarvelo-Session"), (std::vector<std::string>{"t1", "t2"}));
  EXPECT_EQ(post.headers.all().at(1).first, "X-Tarvelo-Session");  // canonical name
  // Sniffed like the network server: the handler set no type.
  EXPECT_EQ(json::serialize(answers[1].at("Header")), R"({"Content-Type":["text/plain; charset=utf-8"]})");
  EXPECT_EQ(json::serialize(answers[2].at("Header")), R"({"Content-Type":["text/html; charset=utf-8"]})");
  // An answer without a body gets no sniffed Content-Type, and its Body is null rather than an
  // empty string.
  EXPECT_EQ(json::serialize(answers[3]), R"({"ID":4,"Status":204,"Header":{"X-Only":["1"]},"Body":null})");
  EXPECT_EQ(answers[4].at("Status").as_int64(), 201);
  EXPECT_EQ(json::serialize(answers[4].at("Header")), R"({"Content-Type":["image/png"]})");
  EXPECT_EQ(echo.seen[0].method, "GET");
}

TEST(Stdio, RequestsThatCannotRunAnswer400) {
  Echo echo;
  // The paths are doubled at the slash, empty, absent, relative or a full URL; the methods hold
  // characters not allowed in a token; the escapes are not hexadecimal or cut short; the last path
  // decodes to a control character.
  const char* bad[] = {
      R"({"ID":1,"Path":"//x"})",
      R"({"ID":2,"Path":""})",
      R"({"ID":3})",
      R"({"ID":4,"Path":"api"})",
      R"({"ID":5,"Path":"http://example.com/api"})",
      R"({"ID":6,"Method":"GE T","Path":"/x"})",
      R"({"ID":7,"Method":"G(ET","Path":"/x"})",
      R"({"ID":8,"Path":"/a%zzb"})",
      R"({"ID":9,"Path":"/a%2"})",
      R"({"ID":10,"Path":"/a\u0001b"})",
  };
  std::string input;
  for (const char* line : bad) input += std::string(line) + "\n";
  auto [st, output] = run(echo.handler(), input);
  EXPECT_TRUE(st.ok());
  auto answers = lines(output);
  ASSERT_EQ(answers.size(), std::size(bad));
  for (size_t i = 0; i < answers.size(); ++i) {
    // The IDs in `bad` count from 1 in array order, so a new entry must take the next number.
    EXPECT_EQ(json::serialize(answers[i]),
              R"({"ID":)" + std::to_string(i + 1) + R"(,"Status":400,"Header":null,"Body":null})");
  }
  EXPECT_TRUE(echo.seen.empty());
}

TEST(Stdio, LinesThatEndTheLoop) {
  Echo echo;
  struct Case {
    std::string input;
    // Answers written before the loop stopped. In the first case the request after the empty line
    // is valid but is never reached, hence 1.
    size_t answered;
  } cases[] = {
      {R"({"ID":1,"Path":"/a"})" "\n\n" R"({"ID":2,"Path":"/b"})" "\n", 1},  // empty line
      {R"({"ID":1,"Path":"/a"})" "\nnot json\n", 1},
      {R"({"ID":1,"Path":"/a"} {"ID":2})" "\n", 0},  // trailing data
      {R"({"ID":"1","Path":"/a"})" "\n", 0},         // wrong type
      {R"({"ID":1.5,"Path":"/a"})" "\n", 0},
      {R"({"ID":1,"Path":"/a","Body":"not base64!"})" "\n", 0},
      {R"({"ID":1,"Path":"/a","Header":{"X":"v"}})" "\n", 0},
      {"[1]\n", 0},
  };
  for (const auto& c : cases) {
    auto [st, output] = run(echo.handler(), c.input);
    EXPECT_FALSE(st.ok()) << c.input;
    EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), static_cast<long>(c.answered)) << c.input;
  }
}

TEST(Stdio, LineLengthLimit) {
  Echo echo;
  auto lineOf = [](size_t size) {
    std::string head = R"({"ID":1,"Path":"/x","Method":"GET","Pad":")";
    std::string tail = "\"}";
    // `size` counts the whole line without its ending and must be at least 44, the length of head
    // and tail together; lineOf(100) holds 56 letters of padding.
    return head + std::string(size - head.size() - tail.size(), 'p') + tail;
  };
  auto [okSt, okOut] = run(echo.handler(), lineOf(http::kMaxStdioLine) + "\n" + lineOf(100) + "\n");
  EXPECT_TRUE(okSt.ok()) << okSt.message();
  EXPECT_EQ(lines(okOut).size(), 2u);
  // One byte below the limit plus the carriage return puts exactly kMaxStdioLine bytes before the
  // line feed.
  auto [crSt, crOut] = run(echo.handler(), lineOf(http::kMaxStdioLine - 1) + "\r\n");
  EXPECT_TRUE(crSt.ok());
  EXPECT_EQ(lines(crOut).size(), 1u);
  // One byte too many ends the loop: the line before it is answered, the one after it is not.
  auto [longSt, longOut] = run(echo.handler(), lineOf(100) + "\n" + lineOf(http::kMaxStdioLine + 1) + "\n" + lineOf(100) + "\n");
  EXPECT_FALSE(longSt.ok());
  EXPECT_EQ(lines(longOut).size(), 1u);
  auto [endSt, endOut] = run(echo.handler(), lineOf(http::kMaxStdioLine + 5));  // no line feed at all
  EXPECT_FALSE(endSt.ok());
  EXPECT_TRUE(endOut.empty());
}

TEST(Stdio, WriteFailureEndsTheLoop) {
  Echo echo;
  int in[2], out[2];
  ASSERT_EQ(support::makePipe(in) ? 0 : -1, 0);
  ASSERT_EQ(support::makePipe(out) ? 0 : -1, 0);
  ::close(out[0]);  // nobody reads: writing fails (EPIPE)
  std::string input = R"({"ID":1,"Path":"/a"})" "\n";
  // No thread is needed here: one short request fits in the pipe's buffer.
  ASSERT_EQ(::write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(in[1]);
  // Must come before the loop runs: by default a write to a pipe without a reader raises SIGPIPE,
  // which would end the test process instead of giving an error.
  support::ignoreBrokenPipe();
  base::Status st = http::serveStdio(echo.handler(), in[0], out[1]);
  EXPECT_FALSE(st.ok());
  ::close(in[0]);
  ::close(out[1]);
}

TEST(Stdio, CanonicalHeaderNames) {
  EXPECT_EQ(http::canonicalHeaderName("content-type"), "Content-Type");
  EXPECT_EQ(http::canonicalHeaderName("X-TARVELO-SESSION"), "X-Tarvelo-Session");
  EXPECT_EQ(http::canonicalHeaderName("sec-fetch-site"), "Sec-Fetch-Site");
  // A space is not allowed in a header name, so the name comes back unchanged instead of being
  // capitalised.
  EXPECT_EQ(http::canonicalHeaderName("bad name"), "bad name");
  EXPECT_EQ(http::canonicalHeaderName("-x-"), "-X-");
}

}  // namespace
