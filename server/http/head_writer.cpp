/*
 * Turns a finished response into the bytes that precede its body. writeHead copies the handler's
 * fields except those that frame the message, then adds its own, so length and connection handling
 * come from one place. The Date text is shared by all callers through a mutex-protected cache.
 * errorAnswer builds a complete answer without a Response object.
 */
#include "server/http/head_writer.h"

#include <ctime>
#include <mutex>

#include "base/local_time.h"
#include "base/text.h"
#include "server/http/headers.h"
#include "server/http/sniff.h"

namespace http {

namespace {

// "Date: ..." in IMF-fixdate, formatted once per second.
class DateCache {
 public:
  // Formats again only when the second differs from last_. The text is returned as a copy made
  // under the lock, since another thread may rewrite text_ right after.
  std::string get() {
    std::time_t now = std::time(nullptr);
    std::lock_guard<std::mutex> lock(mu_);
    if (now != last_) {
      std::tm tm = base::utcTime(now);
      char buf[64];
      std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
      text_ = buf;
      last_ = now;
    }
    return text_;
  }

 private:
  std::mutex mu_;
  std::time_t last_ = 0;
  std::string text_;
};

DateCache& dates() {
  // Allocated once and never deleted, so a thread still writing a response during process exit
  // finds a live mutex and string.
  static DateCache* cache = new DateCache();
  return *cache;
}

}  // namespace

const char* statusText(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

void appendField(std::string& out, std::string_view name, std::string_view value) {
  out.append(name);
  out.append(": ");
  // a field value never carries a line break onto the wire
  for (char c : value) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
  out.append("\r\n");
}

bool writeHead(std::string& out, const Response& w, unsigned version, bool keepAlive) {
  int status = w.status();
  const Headers& hs = w.sentHeaders();
  std::string_view body = w.bodyView();

  // Settled before the loop because the handler's Connection field is dropped there; only its wish
  // to close survives, through this flag.
  bool close = !keepAlive || hasToken(hs.get("Connection"), "close");
  out.clear();
  // An estimate to limit reallocations: 10 fields reserve 256 + 480 = 736 bytes, and longer heads
  // still grow the string.
  out.reserve(256 + hs.all().size() * 48);
  out.append(version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
  out.append(std::to_string(status));
  out.push_back(' ');
  // An unknown code adds nothing here, but the space before it stays, as the status line syntax
  // requires even with an empty phrase.
  out.append(statusText(status));
  out.append("\r\n");
  bool hasDate = false, hasType = false;
  for (const auto& [name, value] : hs.all()) {
    // These are computed below from the real body and the close decision; copying the handler's
    // values as well could send two conflicting lengths and make the client misjudge where the
    // body ends.
    if (base::asciiEqualFold(name, "Content-Length") || base::asciiEqualFold(name, "Transfer-Encoding") ||
        base::asciiEqualFold(name, "Connection"))
      continue;
    if (base::asciiEqualFold(name, "Date")) hasDate = true;
    if (base::asciiEqualFold(name, "Content-Type")) hasType = true;
    appendField(out, name, value);
  }
  bool allowed = bodyAllowed(status);
  // An empty body gives nothing to sniff, so no type is added for it, though it still gets
  // Content-Length 0 where a body is allowed.
  if (!hasType && allowed && !body.empty()) appendField(out, "Content-Type", sniffContentType(body));
  if (!hasDate) appendField(out, "Date", dates().get());
  if (allowed) appendField(out, "Content-Length", std::to_string(body.size()));
  // HTTP/1.1 connections persist by default, so staying open needs no field there; an HTTP/1.0
  // client has to be told.
  if (close) appendField(out, "Connection", "close");
  else if (version == 10) appendField(out, "Connection", "keep-alive");
  out.append("\r\n");
  return close;
}

// No Content-Length is sent, so the client finds the end of the text by the connection closing.
// The caller must therefore close after writing it.
std::string errorAnswer(int status, std::string_view text) {
  return "HTTP/1.1 " + std::to_string(status) + " " + statusText(status) +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + std::string(text);
}

}  // namespace http
