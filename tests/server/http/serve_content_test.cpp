/*
 * Pins down how `http::serveContent` answers for a body held in memory: the status, the headers
 * and which bytes are sent for whole, ranged, conditional, HEAD and empty requests. Each test
 * builds a request with `get`, passes it with a response and the data to `serveContent`, then
 * reads the result back from the response. One test also compares pointers to see whether the body
 * was copied.
 */
#include "server/http/serve_content.h"

#include <gtest/gtest.h>

namespace {

// An empty `range` leaves the Range header out altogether instead of setting it to an empty value.
http::Request get(const std::string& method = "GET", const std::string& range = "") {
  http::Request r;
  r.method = method;
  r.setTarget("/file");
  if (!range.empty()) r.headers.set("Range", range);
  return r;
}

// Each digit equals its own offset, so an expected slice can be read straight off the range: 2-4
// is "234".
const std::string kData = "0123456789";

TEST(ServeContent, WholeBody) {
  http::Response w;
  http::serveContent(get(), w, "text/plain; charset=utf-8", kData);
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(), kData);
  const auto& h = w.sentHeaders();
  EXPECT_EQ(h.get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(h.get("Content-Length"), "10");
  EXPECT_EQ(h.get("Accept-Ranges"), "bytes");
  EXPECT_FALSE(h.has("Last-Modified"));
  EXPECT_FALSE(h.has("ETag"));
}

TEST(ServeContent, ContentTypeChoice) {
  http::Response preset;
  // A type already set on the response wins over the one passed as an argument.
  preset.headers().set("Content-Type", "application/manifest+json");
  http::serveContent(get(), preset, "application/json", "{}");
  EXPECT_EQ(preset.sentHeaders().get("Content-Type"), "application/manifest+json");

  http::Response sniffed;
  // The length is given because the literal holds NUL bytes; without it the string would end after
  // 6 of its 16 bytes.
  http::serveContent(get(), sniffed, "", std::string("RIFF\x24\x08\x00\x00WAVEfmt ", 16));
  EXPECT_EQ(sniffed.sentHeaders().get("Content-Type"), "audio/wave");
}

TEST(ServeContent, Ranges) {
  struct Case {
    std::string range;
    int status;
    std::string body;
    std::string contentRange;
  };
  const Case cases[] = {
      {"bytes=0-3", 206, "0123", "bytes 0-3/10"},
      {"bytes=2-2", 206, "2", "bytes 2-2/10"},
      {"bytes=7-", 206, "789", "bytes 7-9/10"},
      {"bytes=-3", 206, "789", "bytes 7-9/10"},
      {"bytes=-30", 206, kData, "bytes 0-9/10"},
      {"bytes=5-100", 206, "56789", "bytes 5-9/10"},
      {"bytes= 1-2 ", 206, "12", "bytes 1-2/10"},
      {"bytes=10-", 416, "invalid range: failed to overlap\n", "bytes */10"},
      {"bytes=20-30", 416, "invalid range: failed to overlap\n", "bytes */10"},
      {"bytes=-0", 416, "invalid range: failed to overlap\n", "bytes */10"},
      {"bytes=5-2", 416, "invalid range\n", ""},
      {"bytes=a-b", 416, "invalid range\n", ""},
      {"items=0-1", 416, "invalid range\n", ""},
      {"bytes=0-1,4-5", 200, kData, ""},
      {"bytes=0-1,20-30", 206, "01", "bytes 0-1/10"},
  };
  for (const auto& c : cases) {
    http::Response w;
    http::serveContent(get("GET", c.range), w, "text/plain; charset=utf-8", kData);
    EXPECT_EQ(w.status(), c.status) << c.range;
    EXPECT_EQ(w.body(), c.body) << c.range;
    EXPECT_EQ(w.sentHeaders().get("Content-Range"), c.contentRange) << c.range;
    if (c.status != 416) {
      EXPECT_EQ(w.sentHeaders().get("Content-Length"), std::to_string(c.body.size())) << c.range;
    }
  }
}

TEST(ServeContent, BytesCompiledIntoTheProgramAreNotCopied) {
  static const char kCompiled[] = "0123456789";  // read-only data of the test program
  http::Response w;
  http::serveContent(get("GET", "bytes=2-4"), w, "text/plain", kCompiled);
  EXPECT_EQ(w.status(), 206);
  // A copy would still pass the content check below; only the address shows that the body points
  // into the array itself, at the range's start.
  EXPECT_EQ(w.bodyView().data(), kCompiled + 2);
  EXPECT_EQ(w.body(), "234");

  // This string's storage may change or go away before a response is sent, so its bytes must be
  // copied and the pointers must differ.
  std::string heap = "0123456789";
  http::Response copied;
  http::serveContent(get(), copied, "text/plain", heap);
  EXPECT_NE(copied.bodyView().data(), heap.data());
  EXPECT_EQ(copied.body(), heap);
}

TEST(ServeContent, IfRangeAndHeadAndEmpty) {
  http::Request r = get("GET", "bytes=0-1");
  // The response offers no ETag or Last-Modified for this condition to match, so the range is
  // ignored and the full body comes back.
  r.headers.set("If-Range", "\"etag\"");
  http::Response w;
  http::serveContent(r, w, "text/plain", kData);
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(), kData);

  http::Response head;
  // HEAD honours the range as well: the length is that of the last 4 bytes, not 10.
  http::serveContent(get("HEAD", "bytes=-4"), head, "text/plain", kData);
  EXPECT_EQ(head.status(), 206);
  EXPECT_EQ(head.sentHeaders().get("Content-Length"), "4");

  http::Response empty;
  // An empty body has no byte 0, so even "bytes=0-" cannot be satisfied; without a range the same
  // body is a normal 200 of length 0.
  http::serveContent(get("GET", "bytes=0-"), empty, "text/plain", "");
  EXPECT_EQ(empty.status(), 416);
  http::Response emptyFull;
  http::serveContent(get(), emptyFull, "text/plain", "");
  EXPECT_EQ(emptyFull.status(), 200);
  EXPECT_EQ(emptyFull.sentHeaders().get("Content-Length"), "0");
}

}  // namespace
