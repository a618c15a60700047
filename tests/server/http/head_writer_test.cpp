/*
 * Builds responses, has http::writeHead turn them into the bytes of an HTTP/1 head, and compares
 * those with the exact text expected. The Date line changes with the clock, so withoutDate() cuts
 * it out before the comparison and its form is checked separately. The ready-made error answers
 * and the status phrases are tested at the end.
 */
#include "server/http/head_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The head without its Date line (checked apart), or "no date" when it has none.
std::string withoutDate(const std::string& head) {
  // The cut starts at the line break before Date and stops at the one that ends it, so one break
  // stays: "A\r\nDate: x\r\nB" becomes "A\r\nB". Searching from at + 2 steps over the first break,
  // which would otherwise be found again.
  size_t at = head.find("\r\nDate: ");
  if (at == std::string::npos) return "no date";
  size_t end = head.find("\r\n", at + 2);
  return head.substr(0, at) + head.substr(end);
}

TEST(HeadWriter, StatusLineFieldsAndFraming) {
  // Framing belongs to the writer: a handler's Content-Length: 99 gives way to the real length, 1.
  // A CR and LF inside a value become two spaces, so the value cannot start a header of its own.
  struct row {
    const char* name;
    int status;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string body;
    // 11 stands for HTTP/1.1 and 10 for HTTP/1.0.
    unsigned version;
    bool keepAlive;
    std::string head;  // without Date
    // What writeHead returns: true when keepAlive is false or the handler itself sent a close
    // token.
    bool close;
  } rows[] = {
      {"sniffed type, length", 200, {}, "hello", 11, true,
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 5\r\n\r\n", false},
      {"framing fields from the handler dropped", 200,
       {{"content-length", "99"}, {"Transfer-Encoding", "chunked"}, {"X-A", "1"}, {"Content-Type", "a/b"}}, "x", 11,
       true, "HTTP/1.1 200 OK\r\nX-A: 1\r\nContent-Type: a/b\r\nContent-Length: 1\r\n\r\n", false},
      {"handler asks to close", 404, {{"Connection", "keep-alive, Close"}}, "", 11, true,
       "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", true},
      {"HTTP/1.0 kept", 200, {}, "", 10, true,
       "HTTP/1.0 200 OK\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n", false},
      {"HTTP/1.0 not kept", 200, {}, "", 10, false, "HTTP/1.0 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
       true},
      {"no body allowed: no length, no type", 304, {}, "", 11, true, "HTTP/1.1 304 Not Modified\r\n\r\n", false},
      {"204", 204, {}, "", 11, true, "HTTP/1.1 204 No Content\r\n\r\n", false},
      {"line breaks in a value", 200, {{"X-B", "a\r\nSet-Cookie: x"}}, "", 11, true,
       "HTTP/1.1 200 OK\r\nX-B: a  Set-Cookie: x\r\nContent-Length: 0\r\n\r\n", false},
      {"a code without a phrase", 299, {}, "", 11, true, "HTTP/1.1 299 \r\nContent-Length: 0\r\n\r\n", false},
  };
  for (const auto& r : rows) {
    http::Response w;
    for (const auto& [n, v] : r.fields) w.headers().add(n, v);
    w.writeHeader(r.status);
    if (!r.body.empty()) w.write(r.body);
    // Old text that must be gone afterwards, which proves that writeHead replaces the string
    // instead of appending to it.
    std::string head = "left over";
    bool close = http::writeHead(head, w, r.version, r.keepAlive);
    EXPECT_EQ(withoutDate(head), r.head) << r.name;
    EXPECT_EQ(close, r.close) << r.name;
  }

  // The handler's Date wins; else one in IMF-fixdate.
  http::Response dated;
  dated.headers().set("Date", "Tue, 01 Jan 2030 00:00:00 GMT");
  std::string head;
  http::writeHead(head, dated, 11, true);
  EXPECT_NE(head.find("\r\nDate: Tue, 01 Jan 2030 00:00:00 GMT\r\n"), std::string::npos) << head;
  // The first and last match are the same place, so there is exactly one Date line.
  EXPECT_EQ(head.find("Date:"), head.rfind("Date:"));
  http::Response plain;
  http::writeHead(head, plain, 11, true);
  size_t at = head.find("\r\nDate: ");
  ASSERT_NE(at, std::string::npos);
  // 8 is the length of "\r\nDate: ", so this takes just the value.
  std::string date = head.substr(at + 8, head.find("\r\n", at + 2) - at - 8);
  // The format has a fixed width: "Tue, 01 Jan 2030 00:00:00 GMT" is 29 characters.
  EXPECT_EQ(date.size(), 29u) << date;
  EXPECT_EQ(date.substr(date.size() - 4), " GMT") << date;
}

TEST(HeadWriter, ErrorAnswers) {
  // There is no Content-Length here; the body ends where the connection closes, which is why the
  // close header has to be present.
  EXPECT_EQ(http::errorAnswer(431, "431 Request Header Fields Too Large"),
            "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Connection: close\r\n\r\n431 Request Header Fields Too Large");
  EXPECT_STREQ(http::statusText(413), "Request Entity Too Large");
  EXPECT_STREQ(http::statusText(503), "Service Unavailable");
  // An unknown code gives an empty string, not null, which would fail this comparison.
  EXPECT_STREQ(http::statusText(418), "");
}

}  // namespace
