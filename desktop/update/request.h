#pragma once
// One GET of the release feed through the program's HTTP client (server/http/client.h): never
// follows redirects, ends with its context, and only a 200 answer's body is handed on.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/status.h"

namespace desktop {

struct updateFetch {
  base::Status request;  // no answer, or an answer other than 200
  base::Status read;     // the 200 answer's body could not be read to its end
};

// `onAnswer` runs once a 200 answer's headers are in; its error stops the request and becomes
// the request error. `body` receives the body in pieces and returns false to stop reading
// (which is not an error).
updateFetch requestUpdate(const std::shared_ptr<base::Context>& ctx, const std::string& url,
                          const std::function<base::Status()>& onAnswer,
                          const std::function<bool(std::string_view)>& body);

}  // namespace desktop
