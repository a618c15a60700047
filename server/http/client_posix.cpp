/*
 * Runs one HTTP request through libcurl on the caller's thread. send() sets up an easy handle,
 * drives it through a multi handle and looks at the context between steps. Meanwhile libcurl calls
 * onHeader and onWrite, which fill the response or run the request's callbacks, and note in the
 * shared Transfer why they stopped. send() reads those notes afterwards to choose the error.
 */
#include "server/http/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>

#include "base/text.h"

namespace http {

namespace {

// send() may run on several threads and curl_global_init is not thread-safe in every libcurl, so
// one caller runs it while the others wait.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  CURL* curl;
  const ClientRequest* req;
  ClientResponse* resp;
  size_t received = 0;
  bool tooLarge = false;
  bool sinkRefused = false;
  base::Status headError;  // onHead's
};

size_t onWrite(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  // A body of exactly the cap passes: with a cap of 100 and 90 received, a chunk of 10 is taken,
  // one of 11 aborts and none of it is kept.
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
  if (line.empty()) {  // the end of a head
    long code = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &code);
    // Interim 1xx heads end with an empty line too; onHead waits for the final one.
    if (code >= 200 && t->req->onHead) {
      t->headError = t->req->onHead(static_cast<int>(code), t->resp->headers);
      if (!t->headError.ok()) return 0;
    }
    return n;
  }
  auto colon = line.find(':');
  // Skipped, but still reported as consumed: any count other than n would abort the transfer.
  if (colon == std::string_view::npos) return n;
  std::string name(line.substr(0, colon));
  std::string value = base::trimSpace(line.substr(colon + 1));
  t->resp->headers.add(name, value);
  return n;
}

}  // namespace

base::Status send(const std::shared_ptr<base::Context>& ctx, const ClientRequest& req, ClientResponse& resp) {
  resp = ClientResponse();
  if (ctx->done()) return base::Status::Error(ctx->err());
  globalInit();

  CURL* curl = curl_easy_init();
  if (!curl) return base::Status::Error("http request failed: libcurl unavailable");
  struct curl_slist* headers = nullptr;

  Transfer t{curl, &req, &resp};
  curl_easy_setopt(curl, CURLOPT_URL, req.url.c_str());
  // libcurl can also speak file, FTP and others; a URL with such a scheme fails here.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  // CURLOPT_CUSTOMREQUEST changes only the method's word; without this libcurl would wait for a
  // body that a HEAD answer never carries.
  if (req.method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  if (!req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
    // libcurl keeps this pointer without copying, so req.body must stay unchanged until the
    // transfer ends. The explicit size lets the body contain NUL bytes.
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
  // A name with nothing after its colon removes the header libcurl would otherwise add by itself.
  if (!hasAccept) headers = curl_slist_append(headers, "Accept:");
  if (!hasContentType) headers = curl_slist_append(headers, "Content-Type:");
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);

  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onWrite);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  auto deadline = ctx->deadline();
  if (deadline != base::Context::Clock::time_point::max()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - base::Context::Clock::now());
    // At least 1, because libcurl takes 0 as no timeout at all.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, left.count())));
  }

  // The multi interface lets the transfer look at its context every 50 ms, also while the
  // peer sends nothing (libcurl's progress callback may wait a second).
  CURLcode rc = CURLE_OK;
  bool ended = false;  // the context ended first
  CURLM* multi = curl_multi_init();
  if (!multi) {
    rc = CURLE_FAILED_INIT;
  } else {
    curl_multi_add_handle(multi, curl);
    for (;;) {
      int running = 0;
      if (curl_multi_perform(multi, &running) != CURLM_OK) {
        rc = CURLE_FAILED_INIT;
        break;
      }
      int queued = 0;
      bool finished = false;
      while (CURLMsg* m = curl_multi_info_read(multi, &queued)) {
        if (m->msg == CURLMSG_DONE) {
          rc = m->data.result;
          finished = true;
        }
      }
      if (finished || running == 0) break;
      if (ctx->done()) {
        ended = true;
        break;
      }
      curl_multi_poll(multi, nullptr, 0, 50, nullptr);
    }
    curl_multi_remove_handle(multi, curl);
    curl_multi_cleanup(multi);
  }
  long status = 0;
  // Read before curl_easy_cleanup, which ends the handle; the header list is freed only now
  // because the transfer was using it.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);

  if (ended || rc != CURLE_OK) {
    // The callbacks' own reasons come first: libcurl reports them only as a general write error.
    if (!t.headError.ok()) return t.headError;
    if (t.tooLarge) return base::Status::Error(kBodyTooLarge);
    if (t.sinkRefused) return base::Status::Error(kBodyRefused);
    if (ended || rc == CURLE_OPERATION_TIMEDOUT || ctx->done()) {
      // libcurl's timer can fire just before the context sees its own deadline, and err() may then
      // still be empty.
      std::string why = ctx->err();
      return base::Status::Error(why.empty() ? "context deadline exceeded" : why);
    }
    return base::Status::Error(std::string("http request failed: ") + curl_easy_strerror(rc));
  }
  // Set on success only: a failed call leaves status 0 beside the headers and body that had
  // already arrived.
  resp.status = static_cast<int>(status);
  return base::Status::OK();
}

}  // namespace http
