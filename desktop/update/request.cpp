/*
 * Runs an update request over the program's own HTTP client and sorts its outcome into a request
 * error or a read error. Flags set by the two callbacks tell these cases apart after send returns.
 */
#include "desktop/update/request.h"

#include <cstdint>

#include "server/http/client.h"

namespace desktop {
namespace {
const char kUnavailable[] = "arquivo de atualização indisponível";
}  // namespace

updateFetch requestUpdate(const std::shared_ptr<base::Context>& ctx, const std::string& url,
                          const std::function<base::Status()>& onAnswer,
                          const std::function<bool(std::string_view)>& body) {
  updateFetch out;
  http::ClientRequest req;
  req.url = url;
  // The digest is of the served bytes: no content coding, no cached copy.
  req.headers.set("Accept-Encoding", "identity");
  req.headers.set("Cache-Control", "no-cache");
  req.maxBodyBytes = SIZE_MAX;  // `body` bounds what it takes
  bool answered = false, stopped = false;
  req.onHead = [&](int status, const http::Headers&) {
    if (status != 200) return base::Status::Error(kUnavailable);
    if (onAnswer) {
      base::Status st = onAnswer();
      if (!st.ok()) return st;
    }
    // Set only once onAnswer has accepted, so an error from it counts as a request error below.
    answered = true;
    return base::Status::OK();
  };
  req.onBody = [&](std::string_view piece) {
    if (body(piece)) return true;
    // Remembers that the stop was the reader's wish, so that the resulting error is not reported
    // as a failed read.
    stopped = true;
    return false;
  };
  http::ClientResponse resp;
  base::Status st = http::send(ctx, req, resp);
  if (!answered) {
    // A send that succeeds without an accepted answer must still not look like success.
    out.request = st.ok() ? base::Status::Error(kUnavailable) : st;
  } else if (!st.ok() && !stopped) {
    out.read = st;
  }
  return out;
}

}  // namespace desktop
