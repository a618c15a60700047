/*
 * Maps the method and path of a request to one handler. handle() parses a pattern into segments
 * and stores the route; serve() cleans the path, redirects to the clean or slashed form where
 * needed, then scores the matching routes and runs the best one. Duplicate patterns abort at
 * registration, so two routes never tie for a request and the registration order does not matter.
 * serve() reads the table without a lock, so registration has to be over before other threads
 * serve requests.
 */
#include "server/http/router.h"

#include <cstdio>
#include <cstdlib>

namespace http {

namespace {

// matchPath() scores these as 0, 1 and 2 with numbers written out there, so a new kind needs its
// own number too.
enum class Kind { literal, wildcard, rest };  // rest: "{name...}" or a trailing "/"

struct Segment {
  Kind kind;
  std::string text;  // literal text or wildcard name ("" for a trailing "/")
};

[[noreturn]] void badPattern(const std::string& pattern, const char* why) {
  std::fprintf(stderr, "http: bad route pattern %s: %s\n", pattern.c_str(), why);
  std::abort();
}

// Splits a path after its leading "/" into segments: "/a/b/" -> {"a","b",""}, "/" -> {""}.
std::vector<std::string_view> splitPath(std::string_view path) {
  std::vector<std::string_view> out;
  if (!path.empty() && path[0] == '/') path.remove_prefix(1);
  for (;;) {
    size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// The canonical form of a path, so one resource has one name: one leading slash, no "."
// or ".." elements (".." above the root stays at the root), no doubled slashes, a trailing
// slash kept.
std::string cleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::vector<std::string_view> parts;
  std::string_view rest = p;
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (auto part : parts) {
    out.push_back('/');
    out.append(part);
  }
  if (out.empty()) return "/";
  // Depends on the last character of the input: "/a//b/../c/" becomes "/a/c/", while "/a/b/."
  // becomes "/a/b".
  if (p.back() == '/') out.push_back('/');
  return out;
}

// Escapes quotes as well, because redirect() puts the result inside a quoted attribute.
std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// Percent-encodes what may not appear raw in a path.
std::string escapePath(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    // '%' is not in the list, so a literal percent becomes %25 and is not taken for an escape. '?'
    // and '#' are encoded too, since either would end the path.
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 std::string_view("-._~/:@!$&'()*+,;=").find(ch) != std::string_view::npos;
    if (plain) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

void redirect(const Request& req, Response& w, std::string_view path) {
  std::string location = escapePath(path);
  if (!req.rawQuery.empty()) {
    location.push_back('?');
    for (char ch : req.rawQuery) {
      auto c = static_cast<unsigned char>(ch);
      // The query is passed on as received, except that blanks, control bytes and non-ASCII bytes
      // are percent-encoded; a line break can therefore not end the Location header early.
      if (c > 0x20 && c < 0x7f) {
        location.push_back(ch);
      } else {
        static constexpr char kHex[] = "0123456789ABCDEF";
        location.push_back('%');
        location.push_back(kHex[c >> 4]);
        location.push_back(kHex[c & 15]);
      }
    }
  }
  w.headers().set("Location", location);
  if (req.method == "GET" || req.method == "HEAD") {
    w.headers().set("Content-Type", "text/html; charset=utf-8");
    w.writeHeader(301);
    w.write("<a href=\"" + htmlEscape(location) + "\">Moved Permanently</a>.\n\n");
  } else {
    w.writeHeader(301);
  }
}

}  // namespace

struct Router::Route {
  std::string method;  // "" for every method
  std::vector<Segment> segments;
  Handler handler;
};

namespace {

// How a route matched: the kind used at each position (lower is more specific),
// then how the method matched (0 exact, 1 GET for HEAD, 2 any method).
struct Score {
  std::vector<int> kinds;
  int method = 0;
  bool operator<(const Score& o) const {
    // The path decides before the method. For GET /a/b, a route "/a/b" without a method has kinds
    // {0,0} and beats "GET /a/{x}" with {0,1}. Vectors compare from the left, so an earlier
    // literal outweighs later ones.
    if (kinds != o.kinds) return kinds < o.kinds;
    return method < o.method;
  }
};

}  // namespace

// Constructor and destructor are defined here because routes_ owns Route objects, and deleting one
// needs the complete type, which the header only declares.
Router::Router() = default;
Router::~Router() = default;

void Router::handle(const std::string& pattern, Handler handler) {
  auto route = std::make_unique<Route>();
  std::string_view p = pattern;
  size_t space = p.find_first_of(" \t");
  if (space != std::string_view::npos) {
    route->method.assign(p.substr(0, space));
    p.remove_prefix(space);
    while (!p.empty() && (p[0] == ' ' || p[0] == '\t')) p.remove_prefix(1);
  }
  if (p.empty() || p[0] != '/') badPattern(pattern, "path must begin with /");
  auto parts = splitPath(p);
  for (size_t i = 0; i < parts.size(); i++) {
    std::string_view s = parts[i];
    bool last = i + 1 == parts.size();
    // A trailing "/" leaves an empty last part: "/tree/" splits into "tree" and "", and the
    // unnamed rest then takes everything below.
    if (s.empty() && last) {
      route->segments.push_back({Kind::rest, ""});
    } else if (s == "{$}") {
      if (!last) badPattern(pattern, "{$} must be last");
      route->segments.push_back({Kind::literal, ""});  // matches the empty segment after "/"
    } else if (s.size() >= 2 && s.front() == '{' && s.back() == '}') {
      std::string_view name = s.substr(1, s.size() - 2);
      if (name.ends_with("...")) {
        if (!last) badPattern(pattern, "{...} must be last");
        route->segments.push_back({Kind::rest, std::string(name.substr(0, name.size() - 3))});
      } else {
        route->segments.push_back({Kind::wildcard, std::string(name)});
      }
    } else {
      route->segments.push_back({Kind::literal, std::string(s)});
    }
  }
  for (const auto& r : routes_) {
    if (r->method != route->method || r->segments.size() != route->segments.size()) continue;
    bool same = true;
    for (size_t i = 0; i < r->segments.size() && same; i++) {
      const auto &a = r->segments[i], &b = route->segments[i];
      // Names are left out of the comparison since they do not change what a route matches:
      // "/x/{a}" clashes with "/x/{b}", and "/x/" with "/x/{p...}".
      same = a.kind == b.kind && (a.kind != Kind::literal || a.text == b.text);
    }
    if (same) badPattern(pattern, "registered twice");
  }
  route->handler = std::move(handler);
  routes_.push_back(std::move(route));
}

namespace {

// Matches `segs` of a request path against a route; fills `kinds` and `values`.
bool matchPath(const std::vector<Segment>& route, const std::vector<std::string_view>& segs,
               std::string_view path, std::vector<int>& kinds,
               std::vector<std::pair<std::string, std::string>>* values) {
  kinds.clear();
  // Lets a rest segment take the remaining path with its slashes: for "/art/{p...}" and "/art/x/y"
  // the offset is 5 when the rest is reached, so the value is "x/y".
  size_t offset = 1;  // byte offset of segs[i] in path
  for (size_t i = 0; i < route.size(); i++) {
    const Segment& s = route[i];
    if (s.kind == Kind::rest) {
      // a trailing "/" needs at least the empty segment after it
      if (i >= segs.size()) return false;
      kinds.push_back(2);
      if (values && !s.text.empty())
        values->emplace_back(s.text, std::string(path.substr(std::min(offset, path.size()))));
      return true;
    }
    if (i >= segs.size()) return false;
    if (s.kind == Kind::literal) {
      if (segs[i] != s.text) return false;
      kinds.push_back(0);
    } else {
      // A wildcard needs at least one character, so "/x/{id}" does not match "/x/".
      if (segs[i].empty()) return false;
      kinds.push_back(1);
      if (values) values->emplace_back(s.text, std::string(segs[i]));
    }
    offset += segs[i].size() + 1;
  }
  // Without a rest at the end, leftover path segments mean no match.
  return route.size() == segs.size();
}

// Lower is better and -1 means no match, so a route registered for HEAD itself wins over the GET
// route with the same path.
int methodScore(const std::string& routeMethod, const std::string& method) {
  if (routeMethod.empty()) return 2;
  if (routeMethod == method) return 0;
  if (routeMethod == "GET" && method == "HEAD") return 1;
  return -1;
}

// Tells whether the path is the route's own and not one below it. Only a route ending in a rest
// can match deeper paths, and there the slashes must equal the segments: "/tree/" has two of each,
// "/tree/x/" has three slashes for two segments.
bool exactMatch(const std::vector<Segment>& route, std::string_view path) {
  if (route.empty() || route.back().kind != Kind::rest) return true;
  if (!path.empty() && path.back() != '/') return false;
  size_t slashes = 0;
  for (char c : path) slashes += c == '/';
  return route.size() == slashes;
}

}  // namespace

void Router::serve(const Request& req, Response& w) const {
  auto best = [&](std::string_view path) -> const Route* {
    auto segs = splitPath(path);
    const Route* found = nullptr;
    Score top;
    Score cur;
    for (const auto& r : routes_) {
      int m = methodScore(r->method, req.method);
      if (m < 0) continue;
      if (!matchPath(r->segments, segs, path, cur.kinds, nullptr)) continue;
      cur.method = m;
      if (found == nullptr || cur < top) {
        found = r.get();
        top = cur;
      }
    }
    return found;
  };

  std::string path = req.path.empty() ? std::string("/") : req.path;
  // CONNECT skips cleaning and redirects and is matched on the path as it came.
  if (req.method != "CONNECT") {
    std::string clean = cleanPath(path);
    const Route* route = best(clean);
    // "/tree" with only "/tree/" registered: redirect to the slashed form
    if ((route == nullptr || !exactMatch(route->segments, clean)) && clean.back() != '/') {
      std::string slashed = clean + "/";
      const Route* r2 = best(slashed);
      // The slashed path must hit a route of its own. With only "/" registered, "/tree/" matches
      // that route too, but not exactly, so "/tree" is served without a redirect.
      if (r2 != nullptr && exactMatch(r2->segments, slashed)) {
        return redirect(req, w, slashed);
      }
    }
    // Comes after the slash check so that "//tree" reaches "/tree/" in one redirect, not two. It
    // applies even when no route matches the clean path.
    if (clean != path) {
      return redirect(req, w, clean);
    }
  }
  const Route* route = best(path);
  if (route == nullptr) {
    textError(w, 404, "404 page not found");
    return;
  }
  std::vector<int> kinds;
  // best() collects no values, since losing routes would leave theirs behind. The winner is
  // matched a second time to fill them, after values from any earlier routing are removed.
  req.pathValues.clear();
  matchPath(route->segments, splitPath(path), path, kinds, &req.pathValues);
  route->handler(req, w);
}

Handler Router::handler() const {
  // The returned handler holds a plain pointer to this router, which must outlive it.
  return [this](const Request& req, Response& w) { serve(req, w); };
}

}  // namespace http
