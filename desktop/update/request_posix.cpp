/*
 * Runs an update request with libcurl, driving one easy handle through the multi interface so that
 * the context can end it at any moment. The curl callbacks share a transfer struct on
 * requestUpdate's stack and record there why they stopped. An abort from a callback reaches curl
 * as a plain error code, so the final sorting looks at those flags first and at the code last.
 */
#include "desktop/update/request.h"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>

namespace desktop {
namespace {

const char kUnavailable[] = "arquivo de atualização indisponível";

// The pointers refer to requestUpdate's arguments and locals, so the struct is valid only while
// that call runs.
struct transfer {
  CURL* curl = nullptr;
  const Context* ctx = nullptr;
  const std::function<base::Status()>* onAnswer = nullptr;
  const std::function<bool(std::string_view)>* body = nullptr;
  bool answered = false;    // a 200 answer's headers are complete
  bool refused = false;     // the answer was not 200
  bool stopped = false;     // the body reader asked to stop
  base::Status answerError; // onAnswer failed
};

// Curl calls this once per header line. The status is judged at the blank line that ends the
// headers, before any body arrives. Returning 0 for a line that has bytes makes curl abort the
// transfer.
size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<transfer*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  if (line != "\r\n" && line != "\n") return len;
  long code = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &code);
  if (code == 200) {
    t->answered = true;
    // Tests the std::function itself, since calling an empty one would throw.
    if (*t->onAnswer) {
      t->answerError = (*t->onAnswer)();
      if (!t->answerError.ok()) return 0;
    }
    return len;
  }
  t->refused = true;
  return 0;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<transfer*>(user);
  size_t len = size * n;
  if (!t->answered) return 0;
  if (!(*t->body)(std::string_view(data, len))) {
    t->stopped = true;
    return 0;
  }
  return len;
}

// A non-zero result makes curl end the transfer with CURLE_ABORTED_BY_CALLBACK, which failure()
// below turns into the context's own error.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<transfer*>(user)->ctx->done() ? 1 : 0;
}

}  // namespace

updateFetch requestUpdate(const std::shared_ptr<Context>& ctx, const std::string& url,
                          const std::function<base::Status()>& onAnswer,
                          const std::function<bool(std::string_view)>& body) {
  static std::once_flag once;
  // Curl's global setup has to precede its other use here and runs once, even when several threads
  // make requests.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  updateFetch out;
  if (ctx->done()) {
    out.request = base::Status::Error(ctx->err());
    return out;
  }
  CURL* curl = curl_easy_init();
  if (!curl) {
    out.request = base::Status::Error("curl_easy_init failed");
    return out;
  }
  transfer t;
  t.curl = curl;
  t.ctx = ctx.get();
  t.onAnswer = &onAnswer;
  t.body = &body;

  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Accept-Encoding: identity");
  headers = curl_slist_append(headers, "Cache-Control: no-cache");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // A redirect is therefore seen as an answer other than 200 and refused by onHeader.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // Stops curl from using signals for timeouts, which do not mix with threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  // Curl calls the progress function only when NOPROGRESS is off.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
  auto deadline = ctx->deadline();
  if (deadline != Context::Clock::time_point::max()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Context::Clock::now());
    // A timeout of 0 would mean no limit to curl, so a deadline that has just passed becomes 1 ms.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, long(std::max<int64_t>(1, left.count())));
  }

  // The multi interface lets the transfer look at its context every 50 ms, also while the
  // peer sends nothing.
  CURLcode rc = CURLE_OK;
  CURLM* multi = curl_multi_init();
  curl_multi_add_handle(multi, curl);
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      rc = CURLE_FAILED_INIT;
      break;
    }
    int queued = 0;
    bool finished = false;
    // The transfer's own result comes only through this message queue; curl_multi_perform reports
    // just the state of the multi handle.
    while (CURLMsg* m = curl_multi_info_read(multi, &queued)) {
      if (m->msg == CURLMSG_DONE) {
        rc = m->data.result;
        finished = true;
      }
    }
    // Checked before the context, so a transfer that has completed keeps its result even if the
    // context ended in the same round.
    if (finished || running == 0) break;
    if (ctx->done()) {
      rc = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    curl_multi_poll(multi, nullptr, 0, 50, nullptr);
  }
  curl_multi_remove_handle(multi, curl);
  curl_multi_cleanup(multi);
  // Curl does not copy the header list, so it is freed only after the transfer is over.
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);

  // Prefers the context's error text to curl's when the transfer was aborted or timed out. Curl's
  // timer can fire slightly before the context notices its deadline, hence the fixed text.
  auto failure = [&]() -> std::string {
    if (rc == CURLE_ABORTED_BY_CALLBACK || rc == CURLE_OPERATION_TIMEDOUT) {
      std::string e = ctx->err();
      if (!e.empty()) return e;
      if (rc == CURLE_OPERATION_TIMEDOUT) return "context deadline exceeded";
    }
    return curl_easy_strerror(rc);
  };

  // The order matters: a refusal, an onAnswer error and a reader's stop each leave rc as an error
  // too, and testing rc first would hide the real cause.
  if (t.refused) {
    out.request = base::Status::Error(kUnavailable);
  } else if (!t.answerError.ok()) {
    out.request = t.answerError;
  } else if (!t.answered) {
    out.request = base::Status::Error(rc == CURLE_OK ? kUnavailable : failure());
  } else if (rc != CURLE_OK && !t.stopped) {
    out.read = base::Status::Error(failure());
  }
  return out;
}

}  // namespace desktop
