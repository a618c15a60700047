#include "server/http/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>

#include "base/text.h"

namespace http {

namespace {

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  const ClientContext* ctx;
  const ClientRequest* req;
  ClientResponse* resp;
  size_t received = 0;
  bool tooLarge = false;
  bool sinkRefused = false;
  bool sawFinalStatus = false;
};

size_t onWrite(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  if (t->received + n > t->req->maxBodyBytes) {
    t->tooLarge = true;
    return 0;  // aborts the transfer
  }
  t->received += n;
  if (t->req->onBody) {
    if (!t->req->onBody(std::string_view(data, n))) {
      t->sinkRefused = true;
      return 0;
    }
  } else {
    t->resp->body.append(data, n);
  }
  return n;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new status line (after 100 Continue, for instance): start the headers over.
    t->resp->headers = Headers();
    return n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  std::string name(line.substr(0, colon));
  std::string value = base::trimSpace(line.substr(colon + 1));
  t->resp->headers.add(name, value);
  return n;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->ctx->done() ? 1 : 0;
}

}  // namespace

base::Status send(const ClientContext& ctx, const ClientRequest& req, ClientResponse& resp) {
  resp = ClientResponse();
  if (ctx.cancelled()) return base::Status::Error("cancelled");
  if (ctx.done()) return base::Status::Error("deadline exceeded");
  globalInit();

  CURL* curl = curl_easy_init();
  if (!curl) return base::Status::Error("http client unavailable");
  struct curl_slist* headers = nullptr;

  Transfer t{&ctx, &req, &resp};
  curl_easy_setopt(curl, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  if (req.method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  if (!req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }
  bool hasAccept = false, hasContentType = false;
  for (const auto& [name, value] : req.headers.all()) {
    if (base::asciiLower(name) == "accept") hasAccept = true;
    if (base::asciiLower(name) == "content-type") hasContentType = true;
    std::string line = name + ": " + value;
    headers = curl_slist_append(headers, line.c_str());
  }
  if (!hasAccept) headers = curl_slist_append(headers, "Accept:");
  if (!hasContentType) headers = curl_slist_append(headers, "Content-Type:");
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);

  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onWrite);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  if (ctx.deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        *ctx.deadline() - std::chrono::steady_clock::now());
    long ms = std::max<long>(1, static_cast<long>(left.count()));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, ms);
  }

  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);

  if (rc != CURLE_OK) {
    if (t.tooLarge) return base::Status::Error("response body too large");
    if (t.sinkRefused) return base::Status::Error("response body refused");
    if (ctx.cancelled()) return base::Status::Error("cancelled");
    if (rc == CURLE_OPERATION_TIMEDOUT || ctx.done()) return base::Status::Error("deadline exceeded");
    return base::Status::Error(std::string("http request failed: ") + curl_easy_strerror(rc));
  }
  resp.status = static_cast<int>(status);
  return base::Status::OK();
}

}  // namespace http
