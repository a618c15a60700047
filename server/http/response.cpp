/*
 * Builds a response in memory: fixing the status copies the headers, then body bytes gather until
 * the response is sent. The body sits either in static_ as a view or in body_ as a copy; a further
 * piece first moves the view into body_, so the bytes keep their order.
 */
#include "server/http/response.h"

#include "base/json.h"
#include "base/json_writer.h"

namespace http {

void Response::writeHeader(int status) {
  if (written_) return;
  written_ = true;
  status_ = status;
  sent_ = headers_;
}

void Response::write(std::string_view bytes) {
  if (!written_) writeHeader(200);
  materialize();
  body_.append(bytes);
}

void Response::writeStatic(std::string_view bytes) {
  if (!written_) writeHeader(200);
  // static_ counts as set when its pointer is non-null, so an empty view must not get there.
  if (bytes.empty()) return;
  if (body_.empty() && !static_.data()) {
    static_ = bytes;
    return;
  }
  materialize();
  body_.append(bytes);
}

void jsonFail(Response& w, int status, std::string_view message) {
  w.writeHeader(status);
  std::string body;
  base::JSONWriter j(body);
  {
    auto o = j.object();
    j.key("error").string(message);
  }
  body += '\n';
  w.write(body);
}

void jsonHeaders(Response& w) {
  w.headers().set("Content-Type", "application/json");
  w.headers().set("Cache-Control", "no-store");
}

void textError(Response& w, int status, std::string_view message) {
  w.headers().set("Content-Type", "text/plain; charset=utf-8");
  w.headers().set("X-Content-Type-Options", "nosniff");
  w.writeHeader(status);
  std::string body(message);
  body.push_back('\n');
  w.write(body);
}

}  // namespace http
