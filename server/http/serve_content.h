#pragma once
// Serves a whole in-memory file with single byte-range support.
#include <string_view>

#include "server/http/request.h"
#include "server/http/response.h"

namespace http {

// Writes `bytes` as the answer to `req`.
// Content-Type: a value already set on `w` stays; otherwise `contentType` when not
// empty; otherwise the type sniffed from the bytes.
// Range: a single "bytes=a-b", "bytes=a-" or "bytes=-n" answers 206 with Content-Range;
// a range that starts past the end answers 416 with "Content-Range: bytes */size";
// a malformed one answers 416; several ranges, or any If-Range, answer 200 with the
// whole body. Sets Accept-Ranges and Content-Length; never Last-Modified or ETag.
// HEAD gets the same headers (the server drops the body bytes).
void serveContent(const Request& req, Response& w, std::string_view contentType,
                  std::string_view bytes);

}  // namespace http
