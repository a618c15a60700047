// One line of the stdio transport, answered by a handler that echoes what it was given:
// a line that is a request gets one answer line that is a JSON object.
#include "base/json.h"
#include "fuzz/fuzz.h"
#include "server/http/request.h"
#include "server/http/response.h"
#include "server/http/stdio.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line = fuzz::text(data, size);
  http::Handler echo = [](const http::Request& req, http::Response& w) {
    for (const auto& [name, value] : req.headers.all()) w.headers().add("X-" + name, value);
    w.headers().set("X-Query", req.query("q"));
    w.headers().set("X-Path", req.path);
    w.writeHeader(req.body.empty() ? 204 : 200);
    w.write(req.body);
  };
  std::string answer;
  if (!http::answerStdioLine(echo, line, answer).ok()) return 0;
  FUZZ_CHECK(answer.find('\n') == std::string::npos);
  std::optional<base::json::value> v = base::parseFirst(answer);
  FUZZ_CHECK(v && v->is_object());
  http::canonicalHeaderName(line.substr(0, 64));
  return 0;
}
