#pragma once
// The stdio transport: a parent process writes one JSON request per line and reads
// one JSON answer per line, in the same order. Each request runs through the same
// guarded handler as a network request, recorded in memory.
//
// In:  {"ID":int,"Method":str,"Path":"/x?y","Header":{name:[values]},"Body":base64|null}
// Out: {"ID":int,"Status":int,"Header":{name:[values]}|null,"Body":base64|null}
#include <cstddef>
#include <string>

#include "base/status.h"
#include "server/http/router.h"

namespace http {

inline constexpr size_t kMaxStdioLine = 196608;

// Reads lines from `inFd` until it ends and answers each on `outFd`. End of input
// gives ok; a line that is not a request, a line over kMaxStdioLine bytes, or a failed
// write ends the loop with an error.
base::Status serveStdio(const Handler& handler, int inFd = 0, int outFd = 1);

// One line in (without its line feed), one answer out (without the line feed). An
// error means the line is not a request: the loop must end.
base::Status answerStdioLine(const Handler& handler, std::string_view line, std::string& answer);

// Canonical header name: the first letter and each letter after a '-' upper-case, the
// others lower-case ("content-type" -> "Content-Type"); names with characters outside
// the token set are returned unchanged.
std::string canonicalHeaderName(std::string_view name);

}  // namespace http
