/*
 * Answers a request with bytes held in memory, whole or as one range. parseRange() turns the Range
 * header into spans cut to the content; serveContent() chooses the status from its result, narrows
 * the body to the span and sets the headers before writeHeader() takes its snapshot of them.
 */
#include "server/http/serve_content.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "server/http/headers.h"
#include "server/http/program_file.h"
#include "server/http/sniff.h"

namespace http {

namespace {

// Once stored by parseRange(), a range is never empty and lies inside the content.
struct ByteRange {
  uint64_t start = 0;
  uint64_t length = 0;
};

std::optional<uint64_t> parseUint(std::string_view s) {
  // Nineteen digits reach at most 9999999999999999999, which fits in 64 bits, so the sum below
  // cannot overflow.
  if (s.empty() || s.size() > 19) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

enum class RangeResult { ok, invalid, noOverlap };

RangeResult parseRange(std::string_view header, uint64_t size, std::vector<ByteRange>& out) {
  constexpr std::string_view kPrefix = "bytes=";
  if (header.substr(0, kPrefix.size()) != kPrefix) return RangeResult::invalid;
  header.remove_prefix(kPrefix.size());
  bool noOverlap = false, invalid = false;
  auto refuse = [&] {
    invalid = true;
    return false;  // no further item
  };
  forEachListItem(header, ',', [&](std::string_view ra) {
    // Empty items are skipped. If no range is left at all, the result is ok and the whole body is
    // served.
    if (ra.empty()) return true;
    size_t dash = ra.find('-');
    if (dash == std::string_view::npos) return refuse();
    std::string_view start = trimBlanks(ra.substr(0, dash));
    std::string_view end = trimBlanks(ra.substr(dash + 1));
    ByteRange r;
    if (start.empty()) {
      // suffix range: the last `end` bytes
      auto n = parseUint(end);
      if (!n) return refuse();
      if (*n == 0) {
        noOverlap = true;
      } else {
        // With size 1000, "-200" gives start 800 and length 200, and "-5000" is cut to the whole
        // content.
        uint64_t take = *n > size ? size : *n;
        r.start = size - take;
        r.length = take;
        if (take == 0) noOverlap = true;
        else out.push_back(r);
      }
    } else {
      auto s = parseUint(start);
      if (!s) return refuse();
      if (*s >= size) {
        noOverlap = true;
      } else {
        r.start = *s;
        if (end.empty()) {
          r.length = size - r.start;
        } else {
          auto e = parseUint(end);
          if (!e || *e < r.start) return refuse();
          // An end past the content is cut: with size 1000, "990-2000" gives last 999 and length
          // 10.
          uint64_t last = *e >= size ? size - 1 : *e;
          r.length = last - r.start + 1;
        }
        out.push_back(r);
      }
    }
    return true;
  });
  // One malformed item refuses the whole header, even if good ranges were stored before it.
  if (invalid) return RangeResult::invalid;
  // A range past the end is simply dropped when another one can be served.
  if (noOverlap && out.empty()) return RangeResult::noOverlap;
  return RangeResult::ok;
}

}  // namespace

void serveContent(const Request& req, Response& w, std::string_view contentType,
                  std::string_view bytes) {
  if (!w.headers().has("Content-Type")) {
    w.headers().set("Content-Type",
                    contentType.empty() ? sniffContentType(bytes) : std::string(contentType));
  }
  const uint64_t size = bytes.size();
  int status = 200;
  std::string_view body = bytes;

  std::string rangeHeader = req.header("Range");
  // No ETag or Last-Modified is sent that If-Range could be compared with, so its presence turns
  // the range off.
  if (!rangeHeader.empty() && !req.headers.has("If-Range")) {
    std::vector<ByteRange> ranges;
    RangeResult result = parseRange(rangeHeader, size, ranges);
    if (result != RangeResult::ok) {
      if (result == RangeResult::noOverlap)
        w.headers().set("Content-Range", "bytes */" + std::to_string(size));
      textError(w, 416,
                result == RangeResult::noOverlap ? "invalid range: failed to overlap" : "invalid range");
      return;
    }
    uint64_t total = 0;
    for (const auto& r : ranges) total += r.length;
    if (ranges.size() == 1 && total <= size) {
      const ByteRange& r = ranges[0];
      status = 206;
      w.headers().set("Content-Range", "bytes " + std::to_string(r.start) + "-" +
                                           std::to_string(r.start + r.length - 1) + "/" +
                                           std::to_string(size));
      // Still a view into the same memory, so a slice of static bytes can also go out uncopied.
      body = bytes.substr(r.start, r.length);
    }
  }
  w.headers().set("Accept-Ranges", "bytes");
  w.headers().set("Content-Length", std::to_string(body.size()));
  w.writeHeader(status);
  // writeStatic() keeps only a view, which is right just for memory that lasts as long as the
  // process; other bytes are copied.
  if (program_file::isStaticMemory(body))
    w.writeStatic(body);
  else
    w.write(body);
}

}  // namespace http
