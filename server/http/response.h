#pragma once
// The response writer: headers may change until the status is written; the body
// only grows. HEAD responses keep the body length but drop the bytes on the wire.
#include <string>
#include <string_view>

#include "server/http/headers.h"

namespace http {

// Whether an answer with this status carries a body on the wire (not 1xx, 204 or 304).
inline bool bodyAllowed(int status) { return !(status >= 100 && status < 200) && status != 204 && status != 304; }

class Response {
 public:
  Headers& headers() { return headers_; }
  const Headers& headers() const { return headers_; }

  // Fixes the status; later calls are ignored. Headers set afterwards are ignored too
  // (they are snapshotted here).
  void writeHeader(int status);
  // Appends body bytes; writes status 200 first when none was written.
  void write(std::string_view bytes);
  // write() for bytes that stay valid and unchanged for the whole process (data compiled
  // into the executable): when they are the whole body they reach the wire uncopied.
  void writeStatic(std::string_view bytes);

  bool headerWritten() const { return written_; }
  int status() const { return written_ ? status_ : 200; }
  // Headers as they were when the status was written (current headers before that).
  const Headers& sentHeaders() const { return written_ ? sent_ : headers_; }
  const std::string& body() const {
    materialize();
    return body_;
  }
  std::string& mutableBody() {
    materialize();
    return body_;
  }
  // The body without copying static bytes; valid until the next write.
  std::string_view bodyView() const { return static_.data() ? static_ : std::string_view(body_); }
  // The body when it is static bytes given to writeStatic (else empty).
  std::string_view staticBody() const { return static_; }

 private:
  void materialize() const {
    if (static_.data()) {
      body_.assign(static_);
      static_ = {};
    }
  }

  Headers headers_;
  Headers sent_;       // snapshot at writeHeader
  mutable std::string body_;
  mutable std::string_view static_;  // the whole body when it is static bytes (see writeStatic)
  int status_ = 200;
  bool written_ = false;
};

// Writes `status` and {"error":"message"} plus a line feed. The caller sets Content-Type.
void jsonFail(Response& w, int status, std::string_view message);

// Sets Content-Type application/json and Cache-Control no-store (first thing every JSON handler does).
void jsonHeaders(Response& w);

// Writes a plain-text error: Content-Type text/plain; charset=utf-8, nosniff, body + "\n".
void textError(Response& w, int status, std::string_view message);

}  // namespace http
