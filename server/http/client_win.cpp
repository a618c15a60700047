/*
 * Runs one HTTP request through WinHTTP's blocking calls on a detached thread, while the caller
 * waits for the result or for its context to end. send() copies the request into a block owned by
 * both threads. sendBlocking() does the exchange and hands the head and body chunks to two
 * lambdas, which take the block's mutex and check that the caller is still there. Inside it, a
 * Watcher closes the request handle when the context ends, to break off a blocked call.
 */
#include "server/http/client.h"

#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/system_error.h"
#include "base/text.h"
#include "base/wide_text.h"

namespace http {

namespace {

struct Handle {
  HINTERNET h = nullptr;
  ~Handle() {
    if (h) WinHttpCloseHandle(h);
  }
};

// Closes the request handle when the context ends (cancelled or past its deadline), which
// makes the blocked WinHTTP call return at once. It waits on an event rather than a
// stop-token condition variable: with MinGW's libstdc++ under wine that wait sometimes
// missed its stop request, and the join never returned.
class Watcher {
 public:
  Watcher(std::shared_ptr<base::Context> ctx, HINTERNET request) : stop_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    thread_ = std::thread([this, ctx, request] {
      for (;;) {
        // If the event could not be created, plain sleeping replaces the wait and stopping_ alone
        // ends the loop.
        DWORD woke = stop_ ? WaitForSingleObject(stop_, 20) : (Sleep(20), WAIT_TIMEOUT);
        // Tested before the context, so a watcher that sees the stop leaves the handle open for
        // sendBlocking() to close.
        if (stopping_.load() || woke != WAIT_TIMEOUT) return;
        if (ctx->done()) {
          WinHttpCloseHandle(request);
          closed_ = true;
          return;
        }
      }
    });
  }
  ~Watcher() { finish(); }

  // Stops watching; true when the watcher closed the request handle.
  bool finish() {
    // May run twice, from sendBlocking() and again from the destructor; the second call finds
    // nothing to join or close and returns the same answer.
    if (thread_.joinable()) {
      stopping_ = true;
      if (stop_) SetEvent(stop_);
      // The join also makes it correct to read closed_, a plain bool written by the other thread.
      thread_.join();
    }
    if (stop_) {
      CloseHandle(stop_);
      stop_ = nullptr;
    }
    return closed_;
  }

 private:
  HANDLE stop_;
  std::atomic<bool> stopping_{false};
  bool closed_ = false;  // written by the watcher thread before it ends
  // Started in the constructor's body, once the event and flags it reads are initialised.
  std::thread thread_;
};

// Gives the time left in the form WinHttpSetTimeouts expects, where 0 means no limit. A deadline
// already passed therefore gives 1, not 0, and a very distant one is cut to the largest int.
int remainingMs(const base::Context& ctx) {
  auto deadline = ctx.deadline();
  if (deadline == base::Context::Clock::time_point::max()) return 0;  // no limit
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - base::Context::Clock::now());
  return static_cast<int>(std::clamp<long long>(left.count(), 1, 0x7fffffff));
}

// Reads the last system error, so call it right after the failing call, before another one can
// replace it.
std::string failure(const char* what) {
  int code = base::lastSystemError();
  return std::string("http request failed: ") + what + ": " + base::systemErrorText(code);
}

// Walks from one CRLF to the next. For "HTTP/1.1 200 OK\r\nA: b\r\n\r\n" the first is at 15, the
// line "A: b" runs from 17 to 21, then an empty line without a colon is skipped and the end of the
// text stops the loop.
void parseHeaders(const std::wstring& raw, Headers& out) {
  std::string text = base::narrow(raw);
  size_t at = text.find("\r\n");  // skip the status line
  while (at != std::string::npos && at + 2 < text.size()) {
    size_t start = at + 2;
    // Moved on before the line is examined, so the `continue` below cannot loop on the same line.
    at = text.find("\r\n", start);
    std::string_view line(text.data() + start, (at == std::string::npos ? text.size() : at) - start);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    out.add(std::string(line.substr(0, colon)), base::trimSpace(line.substr(colon + 1)));
  }
}

}  // namespace

std::string contextError(const base::Context& ctx) {
  std::string why = ctx.err();
  return why.empty() ? "context deadline exceeded" : why;
}

// One request on the calling thread. `head` and `deliver` hand the head and body chunks on.
base::Status sendBlocking(const std::shared_ptr<base::Context>& ctx, const ClientRequest& req, ClientResponse& resp,
                          const std::function<base::Status(int, const Headers&)>& head,
                          const std::function<bool(std::string_view)>& deliver) {

  std::wstring url = base::widen(req.url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  // A length of -1 with a null pointer asks for a pointer into `url` instead of a copy. The parts
  // are not NUL-terminated, hence the strings built by length below, and `url` must outlive them.
  parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts) ||
      (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS))
    return base::Status::Error("http request failed: unsupported URL");
  std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
  // The query comes separately from the path, with its '?', and has to be joined on again.
  path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (path.empty()) path = L"/";

  // Destroyed in reverse order, so the connection closes before its session.
  Handle session, connection;
  session.h = WinHttpOpen(L"Tarvelo", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                          WINHTTP_NO_PROXY_BYPASS, 0);
  if (!session.h)  // older systems lack the automatic proxy type
    session.h = WinHttpOpen(L"Tarvelo", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                            WINHTTP_NO_PROXY_BYPASS, 0);
  if (!session.h) return base::Status::Error(failure("open"));
  int ms = remainingMs(*ctx);
  // These limits apply separately to resolving, connecting, sending and receiving, so together
  // they could exceed the deadline; the Watcher and send() enforce it for the whole request.
  WinHttpSetTimeouts(session.h, ms, ms, ms, ms);
  connection.h = WinHttpConnect(session.h, host.c_str(), parts.nPort, 0);
  if (!connection.h) return base::Status::Error(failure("connect"));
  // A bare handle and not a Handle, because the watcher may close it first and it must be closed
  // once only.
  HINTERNET request =
      WinHttpOpenRequest(connection.h, base::widen(req.method).c_str(), path.c_str(), nullptr, WINHTTP_NO_REFERER,
                         WINHTTP_DEFAULT_ACCEPT_TYPES, parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0);
  if (!request) return base::Status::Error(failure("request"));
  DWORD noRedirects = WINHTTP_DISABLE_REDIRECTS;
  WinHttpSetOption(request, WINHTTP_OPTION_DISABLE_FEATURE, &noRedirects, sizeof noRedirects);
  // Answers arrive as sent: no decompression.
  DWORD noDecoding = 0;
  WinHttpSetOption(request, WINHTTP_OPTION_DECOMPRESSION, &noDecoding, sizeof noDecoding);

  std::wstring headers;
  for (const auto& [name, value] : req.headers.all()) headers += base::widen(name + ": " + value + "\r\n");

  bool tooLarge = false, refused = false;
  base::Status headError;
  std::string error;
  Watcher watcher(ctx, request);
  auto body = const_cast<char*>(req.body.data());
  bool ok = WinHttpSendRequest(request, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                               static_cast<DWORD>(headers.size()), req.body.empty() ? WINHTTP_NO_REQUEST_DATA : body,
                               static_cast<DWORD>(req.body.size()), static_cast<DWORD>(req.body.size()), 0) &&
            WinHttpReceiveResponse(request, nullptr);
  // Text taken now, since watcher.finish() and the closing of handles may change the last error.
  if (!ok) error = failure("send");
  if (ok) {
    DWORD status = 0, size = sizeof status;
    WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                        &status, &size, WINHTTP_NO_HEADER_INDEX);
    resp.status = static_cast<int>(status);
    DWORD bytes = 0;
    // Without a buffer this call only reports the size needed, terminating NUL included. The
    // second call sets `bytes` to the length without it: ten characters give 22 bytes, then 20,
    // and resize() cuts the NUL off.
    WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER,
                        &bytes, WINHTTP_NO_HEADER_INDEX);
    if (bytes > 0) {
      std::wstring raw(bytes / sizeof(wchar_t), L'\0');
      if (WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, raw.data(),
                              &bytes, WINHTTP_NO_HEADER_INDEX)) {
        raw.resize(bytes / sizeof(wchar_t));
        parseHeaders(raw, resp.headers);
      }
    }
    if (head) {
      headError = head(resp.status, resp.headers);
      ok = headError.ok();
    }
  }
  size_t received = 0;
  char chunk[16 * 1024];
  while (ok && req.method != "HEAD") {
    DWORD n = 0;
    if (!WinHttpReadData(request, chunk, sizeof chunk, &n)) {
      error = failure("read");
      ok = false;
      break;
    }
    if (n == 0) break;
    // Checked before the chunk is kept or handed on, so onBody never gets a byte beyond the cap.
    if (received + n > req.maxBodyBytes) {
      tooLarge = true;
      ok = false;
      break;
    }
    received += n;
    // Only a marker here, set by send(); the caller's own callback is reached through `deliver`.
    if (req.onBody) {
      if (!deliver(std::string_view(chunk, n))) {
        refused = true;
        ok = false;
        break;
      }
    } else {
      resp.body.append(chunk, n);
    }
  }
  // The watcher must have ended before the handle is closed here, or both threads could close it.
  bool closedByWatcher = watcher.finish();
  if (!closedByWatcher) WinHttpCloseHandle(request);

  if (!ok) {
    // A failed request gives back its status but no partial headers or body.
    int status = resp.status;
    resp = ClientResponse();
    resp.status = status;
    if (!headError.ok()) return headError;
    if (tooLarge) return base::Status::Error(kBodyTooLarge);
    if (refused) return base::Status::Error(kBodyRefused);
    // Closing the handle makes the blocked call fail with an error of its own; the context's
    // reason replaces it.
    if (closedByWatcher || ctx->done()) return base::Status::Error(contextError(*ctx));
    return base::Status::Error(error);
  }
  return base::Status::OK();
}

// WinHTTP does not always return from a blocked call when its handle is closed, so the
// transfer runs on a thread of its own and the caller waits only until its context ends.
// A transfer left behind finishes on its own (bounded by the same timeouts) and never
// touches the caller's request, response or body callback again.
base::Status send(const std::shared_ptr<base::Context>& ctx, const ClientRequest& req, ClientResponse& resp) {
  resp = ClientResponse();
  if (ctx->done()) return base::Status::Error(ctx->err());

  // Kept alive by whichever thread ends last. `req` is filled before the thread starts and then
  // only read, so it needs no lock; `mu` guards the rest.
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool finished = false;
    bool abandoned = false;  // the caller has returned
    ClientRequest req;
    ClientResponse resp;
    base::Status status;
    std::function<base::Status(int, const Headers&)> onHead;  // the caller's, as onBody
    std::function<bool(std::string_view)> onBody;  // the caller's; used only while not abandoned
  };
  auto shared = std::make_shared<Shared>();
  shared->req = req;
  // The copy loses the caller's callbacks, so sendBlocking() can reach them only through the
  // lambdas that check `abandoned`.
  shared->req.onBody = nullptr;
  shared->req.onHead = nullptr;
  shared->onHead = req.onHead;
  if (req.onBody) {
    shared->onBody = req.onBody;
    shared->req.onBody = [](std::string_view) { return true; };  // marks the request as streamed
  }
  std::thread([shared, ctx] {
    auto head = [&](int status, const Headers& headers) {
      // Held while the callback runs: send() needs the same mutex to give up, so it cannot return
      // in the middle of a callback that uses the caller's data.
      std::lock_guard<std::mutex> lock(shared->mu);
      if (shared->abandoned) return base::Status::Error(contextError(*ctx));
      return shared->onHead ? shared->onHead(status, headers) : base::Status::OK();
    };
    auto deliver = [&](std::string_view chunk) {
      std::lock_guard<std::mutex> lock(shared->mu);
      return !shared->abandoned && shared->onBody(chunk);
    };
    // Filled without the lock, as the transfer may block for long, and moved into `shared` when
    // complete.
    ClientResponse out;
    base::Status st = sendBlocking(ctx, shared->req, out, head, deliver);
    std::lock_guard<std::mutex> lock(shared->mu);
    shared->resp = std::move(out);
    shared->status = std::move(st);
    shared->finished = true;
    shared->cv.notify_all();
  }).detach();

  // The wait releases the mutex, letting the callbacks run. It wakes at least every 20 ms because
  // the context ending does not notify `cv`.
  std::unique_lock<std::mutex> lock(shared->mu);
  while (!shared->finished && !ctx->done()) shared->cv.wait_for(lock, std::chrono::milliseconds(20));
  // A result that is already there wins, even when the context has ended too.
  if (!shared->finished) {
    shared->abandoned = true;
    shared->onBody = nullptr;
    shared->onHead = nullptr;
    return base::Status::Error(contextError(*ctx));
  }
  resp = std::move(shared->resp);
  return shared->status;
}

}  // namespace http
