#pragma once
// An HTTP/1.1 server on loopback that stands in for an outside service (a release feed, a
// media server): it records every request and answers as the test scripts it, with delays,
// stalls and wrong lengths on demand. One connection per request ("Connection: close").
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace support {

struct StubRequest {
  std::string method, target, body;
  std::string head;  // request line and header lines as received
  std::string path() const { return target.substr(0, target.find('?')); }
  // A header's value ("" when absent); the name is compared without case.
  std::string header(const std::string& name) const;
};

struct StubReply {
  int status = 200;
  std::string body;
  std::chrono::milliseconds delay{0};  // before the status line
  std::string extraHeaders;            // whole header lines, each ending in "\r\n"
  size_t declaredLength = SIZE_MAX;    // Content-Length to announce; SIZE_MAX: body.size()
  size_t stallAfter = SIZE_MAX;        // bytes of the body sent before stalling
  std::chrono::milliseconds stall{0};
};

class HttpStub {
 public:
  using Script = std::function<StubReply(const StubRequest&)>;

  // Answers with `script`, or from route() by path; 404 for anything else.
  explicit HttpStub(Script script = nullptr);
  ~HttpStub();
  HttpStub(const HttpStub&) = delete;
  HttpStub& operator=(const HttpStub&) = delete;

  int port() const;
  std::string base() const;                                 // "http://127.0.0.1:port"
  std::string url(const std::string& scheme, const std::string& path = "") const;  // scheme://127.0.0.1:port/path
  void route(const std::string& path, StubReply reply);      // a path without its query
  void setScript(Script script);                             // wins over routes when set
  std::vector<StubRequest> requests() const;                 // in arrival order

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace support
