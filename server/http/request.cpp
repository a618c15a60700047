/*
 * Splits a request target into path and query, and looks up decoded parameters on demand.
 * setTarget stores the query undecoded; query() scans it again at each call, splitting before
 * decoding so that an escaped '&' or '=' stays part of its value.
 */
#include "server/http/request.h"

#include "base/codec.h"

namespace http {

namespace {

// Percent-decodes `s` (and '+' as space when `plus`). false on a bad escape.
bool unescape(std::string_view s, bool plus, std::string& out) {
  out.clear();
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '%') {
      // Two digits must follow: "%41" has size 3 and passes with i = 0, giving 4 << 4 | 1 = 0x41,
      // 'A'; "%4" fails.
      if (i + 2 >= s.size()) return false;
      int hi = base::hexValue(s[i + 1]), lo = base::hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out.push_back(static_cast<char>((hi << 4) | lo));
      i += 2;
    } else if (plus && c == '+') {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return true;
}

}  // namespace

std::string Request::pathValue(std::string_view name) const {
  for (const auto& [k, v] : pathValues)
    if (k == name) return v;
  return std::string();
}

std::string Request::query(std::string_view name) const {
  std::string_view q = rawQuery;
  std::string key, value;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    // Pairs that are empty, contain ';' or have a bad escape are skipped, and the search goes on
    // to later pairs of the same name.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    std::string_view k = pair.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    if (!unescape(k, true, key)) continue;
    if (key != name) continue;
    if (!unescape(v, true, value)) continue;
    return value;
  }
  return std::string();
}

void Request::setTarget(std::string_view t) {
  target.assign(t);
  std::string_view rest = t;
  // absolute-form: drop scheme and authority
  for (std::string_view scheme : {"http://", "https://"}) {
    if (rest.size() >= scheme.size()) {
      bool same = true;
      for (size_t i = 0; i < scheme.size() && same; i++)
        same = (rest[i] | 0x20) == scheme[i] || rest[i] == scheme[i];
      if (same) {
        rest.remove_prefix(scheme.size());
        size_t slash = rest.find_first_of("/?");
        if (host.empty()) host.assign(rest.substr(0, slash));
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
        break;
      }
    }
  }
  size_t qm = rest.find('?');
  std::string_view rawPath = rest.substr(0, qm);
  rawQuery.assign(qm == std::string_view::npos ? std::string_view() : rest.substr(qm + 1));
  std::string decoded;
  // A bad escape does not fail the request: the path is then kept undecoded. '+' stays literal in
  // paths.
  if (!unescape(rawPath, false, decoded)) decoded.assign(rawPath);
  if (decoded.empty() || decoded[0] != '/') decoded.insert(decoded.begin(), '/');
  path = std::move(decoded);
}

}  // namespace http
