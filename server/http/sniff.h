#pragma once
// Content-type sniffing by the WHATWG MIME Sniffing Standard, as HTTP servers do it
// when a response has no declared type: looks at the first 512 bytes only.
#include <string>
#include <string_view>

namespace http {

// Always gives a valid type: "application/octet-stream" when nothing matches and
// "text/plain; charset=utf-8" for data without binary bytes.
std::string sniffContentType(std::string_view data);

}  // namespace http
