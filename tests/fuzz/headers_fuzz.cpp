// Header parsers: Range and If-Range through serveContent, the Host split, the request
// target and its query, header name canonical form. The first line is the Range value,
// the rest is a request target, a Host value and a query name, one per line.
#include <string>

#include "fuzz/fuzz.h"
#include "server/http/guard.h"
#include "server/http/request.h"
#include "server/http/response.h"
#include "server/http/serve_content.h"
#include "server/http/stdio.h"

namespace {

uint64_t number(std::string_view s) {
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return UINT64_MAX;
    n = n * 10 + (c - '0');
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto [range, rest] = fuzz::splitLine(fuzz::text(data, size));
  static const std::string body = [] {
    std::string b;
    for (int i = 0; i < 3000; ++i) b.push_back(static_cast<char>('a' + i % 26));
    return b;
  }();

  http::Request req;
  req.headers.add("Range", range);
  if (!rest.empty() && rest[0] == 'I') req.headers.add("If-Range", "x");
  http::Response w;
  http::serveContent(req, w, "text/plain", body);
  const std::string& out = w.body();
  if (w.status() == 206) {
    // "bytes a-b/size" and the body is exactly that slice.
    std::string cr = w.sentHeaders().get("Content-Range");
    FUZZ_CHECK(cr.rfind("bytes ", 0) == 0);
    size_t dash = cr.find('-'), slash = cr.find('/');
    FUZZ_CHECK(dash != std::string::npos && slash != std::string::npos && dash < slash);
    uint64_t a = number(std::string_view(cr).substr(6, dash - 6));
    uint64_t b = number(std::string_view(cr).substr(dash + 1, slash - dash - 1));
    FUZZ_CHECK(a <= b && b < body.size());
    FUZZ_CHECK(out == body.substr(a, b - a + 1));
    FUZZ_CHECK(w.sentHeaders().get("Content-Length") == std::to_string(out.size()));
  } else if (w.status() == 200) {
    FUZZ_CHECK(out == body);
  } else {
    FUZZ_CHECK(w.status() == 416);
  }

  auto [target, more] = fuzz::splitLine(rest);
  auto [host, name] = fuzz::splitLine(more);
  http::Request r;
  r.setTarget(target);
  r.query(name);
  r.query("q");
  std::string h, port;
  http::splitHostPort(host, h, port);
  std::string canon = http::canonicalHeaderName(name);
  FUZZ_CHECK(canon.size() == name.size());
  return 0;
}
