/*
 * Runs an update request with blocking WinHTTP calls, while a watcher thread closes the request
 * handle if the context ends. The URL is split, a session, a connection and a request are opened
 * in that order, and the answer is read in pieces for the body callback. Errors up to and
 * including onAnswer go to the request status, later ones to the read status. Once the canceller
 * exists, it alone owns the request handle.
 */
#include "desktop/update/request.h"

#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <thread>

#include "base/wide_text.h"

namespace desktop {
namespace {

const char kUnavailable[] = "arquivo de atualização indisponível";

std::string winhttpError(DWORD code) {
  if (code == ERROR_WINHTTP_TIMEOUT) return "context deadline exceeded";
  char buf[64];
  std::snprintf(buf, sizeof buf, "WinHTTP error %lu", code);
  return buf;
}

// Closes the request handle when the context ends, which makes the blocked WinHTTP call in
// progress return with an error.
class canceller {
 public:
  // The thread starts in the initialiser list, so thread_ is declared last: the members that
  // watch() uses must be built before it.
  canceller(std::shared_ptr<Context> ctx, HINTERNET request)
      : ctx_(std::move(ctx)), request_(request), thread_([this] { watch(); }) {}
  // Tells the watcher to finish and joins it, which can take up to one 50 ms wait. After the join
  // closed_ is settled, so the handle is closed exactly once, here or by the watcher.
  ~canceller() {
    {
      std::lock_guard lock(mu_);
      finished_ = true;
    }
    thread_.join();
    if (!closed_) WinHttpCloseHandle(request_);
  }
  bool fired() const { return closed_; }

 private:
  void watch() {
    for (;;) {
      bool ended = ctx_->waitFor(std::chrono::milliseconds(50));
      std::lock_guard lock(mu_);
      // Tested before ended under the lock, so once the destructor has set finished_ the watcher
      // leaves the handle to it.
      if (finished_) return;
      if (ended) {
        closed_ = true;
        WinHttpCloseHandle(request_);
        return;
      }
    }
  }

  std::shared_ptr<Context> ctx_;
  HINTERNET request_;
  std::mutex mu_;
  bool finished_ = false;  // guarded by mu_
  bool closed_ = false;    // written by the watcher before it ends; read after join
  std::thread thread_;
};

// Owns a session or connection handle, so the early returns need no closing code.
struct handle {
  HINTERNET h = nullptr;
  ~handle() {
    if (h) WinHttpCloseHandle(h);
  }
};

}  // namespace

updateFetch requestUpdate(const std::shared_ptr<Context>& ctx, const std::string& url,
                          const std::function<base::Status()>& onAnswer,
                          const std::function<bool(std::string_view)>& body) {
  updateFetch out;
  if (ctx->done()) {
    out.request = base::Status::Error(ctx->err());
    return out;
  }
  std::wstring wurl = base::widen(url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  // A length of -1 asks WinHttpCrackUrl for a pointer into wurl and the part's length instead of a
  // copy. The parts are not null-terminated, so strings are built from pointer and length, and
  // wurl must stay alive until then.
  parts.dwHostNameLength = DWORD(-1);
  parts.dwUrlPathLength = DWORD(-1);
  parts.dwExtraInfoLength = DWORD(-1);
  if (!WinHttpCrackUrl(wurl.c_str(), 0, 0, &parts) ||
      (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS)) {
    out.request = base::Status::Error("invalid update URL");
    return out;
  }
  std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
  // The extra info is the query, which has to be sent along with the path.
  path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (path.empty()) path = L"/";

  // Destroyed in reverse order: cancel first with the request, then the connection, then the
  // session.
  handle session, connection;
  session.h = WinHttpOpen(L"Tarvelo", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                          WINHTTP_NO_PROXY_BYPASS, 0);
  if (!session.h)  // older systems lack the automatic proxy type
    session.h = WinHttpOpen(L"Tarvelo", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                            WINHTTP_NO_PROXY_BYPASS, 0);
  if (!session.h) {
    out.request = base::Status::Error(winhttpError(GetLastError()));
    return out;
  }
  auto deadline = ctx->deadline();
  if (deadline != Context::Clock::time_point::max()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Context::Clock::now()).count();
    // WinHTTP takes 0 as no limit, so time left is held between 1 and INT32_MAX ms.
    int ms = int(std::clamp<int64_t>(left, 1, INT32_MAX));
    // These limits apply separately to resolving, connecting, sending and receiving, so together
    // they could exceed the deadline; the watcher bounds the whole.
    WinHttpSetTimeouts(session.h, ms, ms, ms, ms);
  }
  connection.h = WinHttpConnect(session.h, host.c_str(), parts.nPort, 0);
  HINTERNET request = connection.h
                          ? WinHttpOpenRequest(connection.h, L"GET", path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                               WINHTTP_DEFAULT_ACCEPT_TYPES,
                                               parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0)
                          : nullptr;
  if (!request) {
    out.request = base::Status::Error(winhttpError(GetLastError()));
    return out;
  }
  DWORD noRedirects = WINHTTP_DISABLE_REDIRECTS;
  // Without this WinHTTP would follow a redirect by itself; now a 302 arrives as such and fails
  // the status check.
  WinHttpSetOption(request, WINHTTP_OPTION_DISABLE_FEATURE, &noRedirects, sizeof noRedirects);
  // Answers arrive as sent: no decompression, so the digest is of the served bytes.
  DWORD noDecoding = 0;
  WinHttpSetOption(request, WINHTTP_OPTION_DECOMPRESSION, &noDecoding, sizeof noDecoding);

  canceller cancel(ctx, request);
  // A handle closed by the watcher gives a WinHTTP code that says little, so the context's error
  // is reported in its place. The code is passed as an argument so that GetLastError() is read
  // before anything in here can change it.
  auto failed = [&](DWORD code) {
    if (cancel.fired() || ctx->done()) {
      std::string e = ctx->err();
      return e.empty() ? std::string("context canceled") : e;
    }
    return winhttpError(code);
  };

  const wchar_t* headers = L"Accept-Encoding: identity\r\nCache-Control: no-cache\r\n";
  // A header length of -1 lets WinHTTP measure the null-terminated text. WinHttpReceiveResponse
  // must succeed before the status or body can be read.
  if (!WinHttpSendRequest(request, headers, DWORD(-1), WINHTTP_NO_REQUEST_DATA, 0, 0, 0) ||
      !WinHttpReceiveResponse(request, nullptr)) {
    out.request = base::Status::Error(failed(GetLastError()));
    return out;
  }
  DWORD status = 0, size = sizeof status;
  if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                           &status, &size, WINHTTP_NO_HEADER_INDEX)) {
    out.request = base::Status::Error(failed(GetLastError()));
    return out;
  }
  if (status != 200) {
    out.request = base::Status::Error(kUnavailable);
    return out;
  }
  if (onAnswer) {
    out.request = onAnswer();
    if (!out.request.ok()) return out;
  }
  std::string buf(64 * 1024, '\0');
  for (;;) {
    DWORD got = 0;
    if (!WinHttpReadData(request, buf.data(), DWORD(buf.size()), &got)) {
      out.read = base::Status::Error(failed(GetLastError()));
      return out;
    }
    if (got == 0) return out;  // the whole body
    // Ending on the reader's wish leaves both statuses free of error, so a caller that stops must
    // remember why.
    if (!body(std::string_view(buf.data(), got))) return out;
  }
}

}  // namespace desktop
