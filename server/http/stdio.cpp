/*
 * Serves requests over a pair of file descriptors, one JSON line in and one out. serveStdio splits
 * the input into lines and passes each to answerStdioLine, which decodes it, builds a Request,
 * runs the handler and encodes the recorded Response. Two kinds of failure are kept apart: a line
 * that cannot be decoded ends the loop, while a decoded request with a bad method or path gets a
 * 400 answer and the loop goes on.
 */
#include "server/http/stdio.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "base/codec.h"
#include "base/json.h"
#include "base/process.h"
#include "server/http/sniff.h"

namespace http {

namespace json = boost::json;

namespace {

bool tokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  // strchr also finds the terminating zero, so c == 0 has to be ruled out.
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

struct proxyRequest {
  int64_t ID = 0;
  std::string Method;
  std::string Path;
  std::vector<std::pair<std::string, std::string>> Header;  // name, value in the order given
  std::string Body;
};

base::Status decodeRequest(std::string_view line, proxyRequest& out) {
  std::string error;
  std::optional<json::value> parsed = base::parseWhole(line, &error);
  if (!parsed) return base::Status::Error("stdio: invalid request line: " + error);
  const json::value& v = *parsed;
  if (!v.is_object() && !v.is_null()) return base::Status::Error("stdio: request line is not an object");
  base::ObjectReader r(v);
  r.get("ID", out.ID);
  r.get("Method", out.Method);
  r.get("Path", out.Path);
  if (const json::value* h = r.find("Header"); h && !h->is_null()) {
    if (!h->is_object()) return base::Status::Error("stdio: Header is not an object");
    for (const auto& [name, values] : h->as_object()) {
      // A null list adds no header, while any other value that is not a list refuses the whole
      // line.
      if (values.is_null()) continue;
      if (!values.is_array()) return base::Status::Error("stdio: header values are not a list");
      for (const auto& value : values.as_array()) {
        if (!value.is_string()) return base::Status::Error("stdio: header value is not a string");
        out.Header.emplace_back(std::string(name), std::string(value.as_string()));
      }
    }
  }
  r.getBytes("Body", out.Body);
  if (!r.ok()) return base::Status::Error("stdio: " + r.error());
  return base::Status::OK();
}

bool validMethod(const std::string& m) {
  if (m.empty()) return false;
  for (unsigned char c : m) {
    if (!tokenChar(c)) return false;
  }
  return true;
}

// A request target the way a URL parser takes it: no control characters, and valid
// percent escapes in the path. The fragment, if any, is dropped.
bool parseTarget(std::string_view path, std::string& target) {
  for (unsigned char c : path) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  if (auto hash = path.find('#'); hash != std::string_view::npos) path = path.substr(0, hash);
  std::string_view p = path.substr(0, path.find('?'));
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] != '%') continue;
    // Both digits must lie inside the path: in "/a%2" the '%' is at 2 and 2 + 2 reaches the size
    // 4, so the target is refused. Escapes after the '?' are not checked.
    if (i + 2 >= p.size() || base::hexValue(p[i + 1]) < 0 || base::hexValue(p[i + 2]) < 0) return false;
    i += 2;
  }
  target.assign(path);
  return true;
}

std::string encodeAnswer(int64_t id, int status, const json::value& header, const std::string& body) {
  json::object o;
  o["ID"] = id;
  o["Status"] = status;
  o["Header"] = header;
  o["Body"] = body.empty() ? json::value(nullptr) : json::value(base::base64Encode(body));
  return base::toJSON(o);
}

// write may take just part of the data, so the loop drops what was taken and goes on. An
// interrupted call is repeated. On false, errno still holds the cause, which serveStdio puts into
// its message.
bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

std::string canonicalHeaderName(std::string_view name) {
  for (unsigned char c : name) {
    if (!tokenChar(c)) return std::string(name);
  }
  std::string out(name);
  // True at the start and right after a '-'. Any other character uses up the turn, so "x-1ab"
  // becomes "X-1ab" with the 'a' left lower-case.
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    upper = c == '-';
  }
  return out;
}

base::Status answerStdioLine(const Handler& handler, std::string_view line, std::string& answer) {
  proxyRequest in;
  base::Status st = decodeRequest(line, in);
  if (!st.ok()) return st;

  const json::value noHeader = nullptr;
  // Stored first, so the early returns below send a 400 under the request's own ID; a request that
  // reaches the handler overwrites it.
  answer = encodeAnswer(in.ID, 400, noHeader, "");
  const std::string& path = in.Path;
  if (path.empty() || path[0] != '/' || path.rfind("//", 0) == 0) return base::Status::OK();
  std::string method = in.Method.empty() ? "GET" : in.Method;
  std::string target;
  if (!validMethod(method) || !parseTarget(path, target)) return base::Status::OK();

  Request req;
  req.method = method;
  req.setTarget(target);
  req.host.clear();
  req.body = std::move(in.Body);
  for (const auto& [name, value] : in.Header) req.headers.add(canonicalHeaderName(name), value);

  Response w;
  handler(req, w);

  Headers sent = w.sentHeaders();
  int status = w.status();
  // A type is guessed only when the handler set none, there is a body the status may carry and no
  // transfer encoding is set. The guess goes into `sent`, not into the Response.
  if (!sent.has("Content-Type") && !w.body().empty() && bodyAllowed(status) &&
      sent.get("Transfer-Encoding").empty()) {
    sent.set("Content-Type", sniffContentType(w.body()));
  }
  std::map<std::string, std::vector<std::string>> byName;  // sorted, canonical names
  for (const auto& [name, value] : sent.all()) byName[canonicalHeaderName(name)].push_back(value);
  json::object header;
  for (const auto& [name, values] : byName) {
    json::array list;
    for (const auto& v : values) list.emplace_back(v);
    header[name] = std::move(list);
  }
  answer = encodeAnswer(in.ID, status, header, w.body());
  return base::Status::OK();
}

base::Status serveStdio(const Handler& handler, int inFd, int outFd) {
  base::setBinaryMode(inFd);
  base::setBinaryMode(outFd);
  std::string buffer;
  buffer.reserve(16 * 1024);
  size_t scanned = 0;  // bytes of `buffer` known to hold no line feed
  bool eof = false;
  for (;;) {
    size_t lf = buffer.find('\n', scanned);
    if (lf == std::string::npos) {
      // Bounds a line whose end has not come yet. A read happens only at or below the limit, so
      // the buffer holds at most 196608 + 16384 = 212992 bytes.
      if (buffer.size() > kMaxStdioLine) return base::Status::Error("stdio: request line too long");
      if (eof) {
        if (buffer.empty()) return base::Status::OK();
        lf = buffer.size();  // the last line has no line feed
      } else {
        scanned = buffer.size();
        char chunk[16 * 1024];
        ssize_t n = ::read(inFd, chunk, sizeof chunk);
        if (n < 0) {
          if (errno == EINTR) continue;
          return base::Status::Error(std::string("stdio: read: ") + std::strerror(errno));
        }
        // The loop turns once more after the end of input, to answer a last line without a line
        // feed.
        if (n == 0) eof = true;
        buffer.append(chunk, static_cast<size_t>(n));
        continue;
      }
    }
    // Needed besides the test above, because the line feed may arrive in the same chunk that
    // carried the line over the limit. A trailing carriage return counts toward the length.
    if (lf > kMaxStdioLine) return base::Status::Error("stdio: request line too long");
    std::string_view line(buffer.data(), lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string answer;
    base::Status st = answerStdioLine(handler, line, answer);
    if (!st.ok()) return st;
    answer.push_back('\n');
    if (!writeAll(outFd, answer)) return base::Status::Error(std::string("stdio: write: ") + std::strerror(errno));
    buffer.erase(0, std::min(buffer.size(), lf + 1));
    // The rest of the buffer may already hold further lines, so the search restarts at 0 and they
    // are answered before the next read.
    scanned = 0;
  }
}

}  // namespace http
