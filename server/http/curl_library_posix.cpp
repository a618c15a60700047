// libcurl is opened on the first outgoing request, not at start: its own dependencies (TLS,
// Kerberos, LDAP, SSH, RTMP…) are about thirty libraries that a server without a media server
// never needs, and loading them at start cost more than the rest of the start-up together.
// These definitions stand in for the libcurl calls this program makes and forward to the
// library's own; without it the calls fail as libcurl does when it cannot initialise.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>

namespace {

void* library() {
  static void* handle = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  return handle;
}

template <typename F>
F resolve(const char* name) {
  void* handle = library();
  return handle ? reinterpret_cast<F>(::dlsym(handle, name)) : nullptr;
}

#define CURL_REAL(name) static const auto real = resolve<decltype(&name)>(#name)

}  // namespace

extern "C" {

CURLcode(curl_global_init)(long flags) {
  CURL_REAL(curl_global_init);
  return real ? real(flags) : CURLE_FAILED_INIT;
}

CURL*(curl_easy_init)(void) {
  CURL_REAL(curl_easy_init);
  return real ? real() : nullptr;
}

// libcurl's variadic calls end their fixed parameters with an enum, which clang reports at
// va_start; the signatures must stay libcurl's own.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wvarargs"
#endif

// The value's type follows from the option's number, as in libcurl itself.
CURLcode(curl_easy_setopt)(CURL* curl, CURLoption option, ...) {
  CURL_REAL(curl_easy_setopt);
  if (!real) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, option);
  CURLcode result;
  if (option < CURLOPTTYPE_OBJECTPOINT) result = real(curl, option, va_arg(ap, long));
  else if (option < CURLOPTTYPE_FUNCTIONPOINT) result = real(curl, option, va_arg(ap, void*));
  else if (option < CURLOPTTYPE_OFF_T) result = real(curl, option, va_arg(ap, void (*)()));
  else if (option < CURLOPTTYPE_BLOB) result = real(curl, option, va_arg(ap, curl_off_t));
  else result = real(curl, option, va_arg(ap, void*));
  va_end(ap);
  return result;
}

CURLcode(curl_easy_getinfo)(CURL* curl, CURLINFO info, ...) {
  CURL_REAL(curl_easy_getinfo);
  if (!real) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, info);
  CURLcode result = real(curl, info, va_arg(ap, void*));  // every getinfo value is a pointer
  va_end(ap);
  return result;
}

#if defined(__clang__)
#pragma clang diagnostic pop
#endif

CURLcode(curl_easy_perform)(CURL* curl) {
  CURL_REAL(curl_easy_perform);
  return real ? real(curl) : CURLE_FAILED_INIT;
}

void(curl_easy_cleanup)(CURL* curl) {
  CURL_REAL(curl_easy_cleanup);
  if (real) real(curl);
}

const char*(curl_easy_strerror)(CURLcode code) {
  CURL_REAL(curl_easy_strerror);
  return real ? real(code) : "libcurl.so.4 could not be loaded";
}

struct curl_slist*(curl_slist_append)(struct curl_slist* list, const char* text) {
  CURL_REAL(curl_slist_append);
  return real ? real(list, text) : nullptr;
}

void(curl_slist_free_all)(struct curl_slist* list) {
  CURL_REAL(curl_slist_free_all);
  if (real) real(list);
}

CURLM*(curl_multi_init)(void) {
  CURL_REAL(curl_multi_init);
  return real ? real() : nullptr;
}

CURLMcode(curl_multi_add_handle)(CURLM* multi, CURL* curl) {
  CURL_REAL(curl_multi_add_handle);
  return real ? real(multi, curl) : CURLM_INTERNAL_ERROR;
}

CURLMcode(curl_multi_remove_handle)(CURLM* multi, CURL* curl) {
  CURL_REAL(curl_multi_remove_handle);
  return real ? real(multi, curl) : CURLM_INTERNAL_ERROR;
}

CURLMcode(curl_multi_perform)(CURLM* multi, int* running) {
  CURL_REAL(curl_multi_perform);
  return real ? real(multi, running) : CURLM_INTERNAL_ERROR;
}

CURLMcode(curl_multi_poll)(CURLM* multi, struct curl_waitfd extra[], unsigned int extraCount, int timeoutMs,
                           int* ready) {
  CURL_REAL(curl_multi_poll);
  return real ? real(multi, extra, extraCount, timeoutMs, ready) : CURLM_INTERNAL_ERROR;
}

CURLMsg*(curl_multi_info_read)(CURLM* multi, int* left) {
  CURL_REAL(curl_multi_info_read);
  return real ? real(multi, left) : nullptr;
}

CURLMcode(curl_multi_cleanup)(CURLM* multi) {
  CURL_REAL(curl_multi_cleanup);
  return real ? real(multi) : CURLM_INTERNAL_ERROR;
}

}  // extern "C"
