/*
 * Runs hand-built requests through http::guard wrapped around a tiny handler, and compares each
 * answer with a table row. A row holds the guard's options, the request and what must come back;
 * run() builds the request, calls the guarded handler and gathers the answer for the loop in the
 * Table test. The rows also fix the order of the checks: site, Origin and content type are judged
 * before the Host, and how far a request got shows in which headers the answer carries. The host
 * and port splitter is tested apart, on plain strings.
 */
#include "server/http/guard.h"

#include <gtest/gtest.h>

namespace {

// Handed to the guard through options() and expected back unchanged, so the exact policy text does
// not matter to the test.
const char* kCSP = "default-src 'self'";
const char* kOuter[] = {"X-Frame-Options", "Permissions-Policy"};
// Headers that tell how deep a request got: a 403 or 415 must carry none of these, while a 400 or
// a handled request carries all three.
const char* kInner[] = {"X-Content-Type-Options", "Referrer-Policy", "Content-Security-Policy"};

struct Sent {
  int status;
  std::string body;
  http::Headers headers;
  // Kept apart from the status so that a refusal which still ran the handler would be noticed.
  bool reached;
};

// The defaults make a request that passes under the default options, so a case changes just the
// fields it is about.
struct Req {
  std::string method = "POST";
  std::string host = "127.0.0.1:8744";
  std::string contentType = "application/json";
  // Empty here, as in site and contentType, means that run() leaves the header out rather than
  // sending it with an empty value.
  std::string origin;
  std::string site;
  bool tls = false;
};

// Passes one request through a fresh guard and handler, so no case can affect the next.
Sent run(const http::GuardOptions& opt, const Req& in) {
  bool reached = false;
  // The handler holds `reached` by reference, which is sound because h does not outlive this call.
  http::Handler h = http::guard(
      [&](const http::Request&, http::Response& w) {
        reached = true;
        w.headers().set("X-Handler", "yes");
        w.write("ok");
      },
      opt);
  http::Request r;
  r.method = in.method;
  r.setTarget("/api");
  // The host is given both as the field and as the Host header below, so the two cannot disagree
  // whichever one is read.
  r.host = in.host;
  r.tls = in.tls;
  r.headers.set("Host", in.host);
  if (!in.contentType.empty()) r.headers.set("Content-Type", in.contentType);
  if (!in.origin.empty()) r.headers.set("Origin", in.origin);
  if (!in.site.empty()) r.headers.set("Sec-Fetch-Site", in.site);
  http::Response w;
  w.headers().set("X-Frame-Options", "SAMEORIGIN");  // the guard replaces, never appends
  h(r, w);
  // sentHeaders() is the set fixed when the answer began; a header added after the first write
  // would not count as sent.
  return {w.status(), w.body(), w.sentHeaders(), reached};
}

http::GuardOptions options(std::string listen = "127.0.0.1:8744", bool noOpen = false,
                           bool stdio = false) {
  http::GuardOptions o;
  o.contentSecurityPolicy = kCSP;
  o.listen = std::move(listen);
  o.noOpen = noOpen;
  o.stdio = stdio;
  return o;
}

// Whole bodies, final line break included. The accented letters in the next two are UTF-8 bytes; a
// hex escape swallows every hex digit after it, so a letter from a to f right behind one would
// need a split literal.
const std::string k403 = "{\"error\":\"Abra o Tarvelo para continuar.\"}\n";
const std::string k415 = "{\"error\":\"Use JSON para esta opera\xc3\xa7\xc3\xa3o.\"}\n";
const std::string k400 = "Host inv\xc3\xa1lido.\n";

TEST(Guard, Table) {
  // outerOnly marks a request turned away before the inner headers were set; both marks one that
  // got past that point, even if the Host check then answered 400.
  enum Layers { outerOnly, both };
  struct Case {
    const char* what;
    http::GuardOptions opt;
    Req req;
    int status;
    std::string body;
    Layers layers;
  };
  // Starts from the passing request and lets the lambda alter it, which keeps each row to its
  // differences.
  auto req = [](auto f) {
    Req r;
    f(r);
    return r;
  };
  const Case cases[] = {
      {"plain POST passes", options(), Req{}, 200, "ok", both},
      {"cross-site POST", options(), req([](Req& r) { r.site = "cross-site"; }), 403, k403, outerOnly},
      {"same-site POST", options(), req([](Req& r) { r.site = "same-site"; }), 403, k403, outerOnly},
      {"cross-site beats content type", options(),
       req([](Req& r) { r.site = "cross-site"; r.contentType = "text/plain"; }), 403, k403, outerOnly},
      {"foreign Origin", options(), req([](Req& r) { r.origin = "http://evil.example"; }), 403, k403, outerOnly},
      {"other port Origin", options(), req([](Req& r) { r.origin = "http://127.0.0.1:9999"; }), 403, k403,
       outerOnly},
      {"https Origin over plain http", options(), req([](Req& r) { r.origin = "https://127.0.0.1:8744"; }),
       403, k403, outerOnly},
      {"Origin in capitals", options(), req([](Req& r) { r.origin = "HTTP://127.0.0.1:8744"; }), 200, "ok",
       both},
      {"same-origin with matching Origin", options(),
       req([](Req& r) { r.site = "same-origin"; r.origin = "http://127.0.0.1:8744"; }), 200, "ok", both},
      {"tls Origin", options("0.0.0.0:443"),
       req([](Req& r) { r.tls = true; r.host = "chat.example"; r.origin = "https://chat.example"; }), 200,
       "ok", both},
      {"Sec-Fetch-Site none without Origin", options(), req([](Req& r) { r.site = "none"; }), 200, "ok",
       both},
      {"charset in content type", options(),
       req([](Req& r) { r.contentType = "application/json; charset=utf-8"; }), 415, k415, outerOnly},
      {"content type in capitals", options(), req([](Req& r) { r.contentType = "Application/JSON"; }), 415,
       k415, outerOnly},
      {"no content type", options(), req([](Req& r) { r.contentType = ""; }), 415, k415, outerOnly},
      {"DELETE with any content type", options(),
       req([](Req& r) { r.method = "DELETE"; r.contentType = "text/plain"; }), 200, "ok", both},
      {"PUT from another site", options(), req([](Req& r) { r.method = "PUT"; r.site = "cross-site"; }), 403,
       k403, outerOnly},
      {"GET from another site", options(),
       req([](Req& r) { r.method = "GET"; r.site = "cross-site"; r.origin = "http://evil"; r.contentType = ""; }),
       200, "ok", both},
      {"HEAD from another site", options(), req([](Req& r) { r.method = "HEAD"; r.site = "cross-site"; }),
       200, "ok", both},
      {"localhost Host", options(), req([](Req& r) { r.host = "localhost:8744"; r.origin = "http://localhost:8744"; }),
       200, "ok", both},
      {"Host without port", options(), req([](Req& r) { r.host = "127.0.0.1"; }), 400, k400, both},
      {"other machine Host", options(), req([](Req& r) { r.host = "evil.example:8744"; }), 400, k400, both},
      {"IPv6 loopback Host", options(), req([](Req& r) { r.host = "[::1]:8744"; }), 400, k400, both},
      {"GET with bad Host", options(), req([](Req& r) { r.method = "GET"; r.host = "evil.example"; }), 400,
       k400, both},
      {"no-open skips Host check", options("127.0.0.1:8744", true),
       req([](Req& r) { r.host = "evil.example"; }), 200, "ok", both},
      {"0.0.0.0 skips Host check", options("0.0.0.0:8744"), req([](Req& r) { r.host = "evil.example"; }), 200,
       "ok", both},
      {"short listen skips Host check", options("127.0.0.1"), req([](Req& r) { r.host = "evil.example"; }),
       200, "ok", both},
      {"stdio ignores Origin", options("127.0.0.1:0", true, true),
       req([](Req& r) { r.origin = "https://front.example"; }), 200, "ok", both},
      {"stdio still refuses cross-site", options("127.0.0.1:0", true, true),
       req([](Req& r) { r.site = "cross-site"; }), 403, k403, outerOnly},
  };
  for (const auto& c : cases) {
    Sent s = run(c.opt, c.req);
    EXPECT_EQ(s.status, c.status) << c.what;
    EXPECT_EQ(s.body, c.body) << c.what;
    // The refusals in the table are 400, 403 and 415, so 200 stands for the handler having run,
    // and it must not run otherwise.
    EXPECT_EQ(s.reached, c.status == 200) << c.what;
    EXPECT_EQ(s.headers.get("X-Frame-Options"), "DENY") << c.what;
    // run() puts SAMEORIGIN there first; a guard that appended would leave two values, and
    // browsers may not agree on which one counts.
    EXPECT_EQ(s.headers.values("X-Frame-Options").size(), 1u) << c.what;
    EXPECT_EQ(s.headers.get("Permissions-Policy"),
              "camera=(self), microphone=(self), display-capture=(self), geolocation=(), payment=(), usb=()")
        << c.what;
    // Checks absence as well as presence: an outerOnly row fails if even one of these headers is
    // there.
    for (const char* name : kInner) EXPECT_EQ(s.headers.has(name), c.layers == both) << c.what << " " << name;
    if (c.layers == both) {
      EXPECT_EQ(s.headers.get("X-Content-Type-Options"), "nosniff");
      EXPECT_EQ(s.headers.get("Referrer-Policy"), "no-referrer");
      EXPECT_EQ(s.headers.get("Content-Security-Policy"), kCSP);
    }
    // The two outer refusals answer in JSON, whereas the Host refusal below is plain text.
    if (c.status == 403 || c.status == 415) {
      EXPECT_EQ(s.headers.get("Content-Type"), "application/json") << c.what;
    }
    if (c.status == 400) {
      EXPECT_EQ(s.headers.get("Content-Type"), "text/plain; charset=utf-8") << c.what;
    }
  }
  (void)kOuter;
}

TEST(Guard, SplitHostPort) {
  struct Case {
    const char* in;
    bool ok;
    const char* host;
    const char* port;
  };
  // Brackets are stripped from an IPv6 host, so [::1]:8744 gives ::1 and 8744. A colon with
  // nothing after it is accepted with an empty port, but no colon at all fails, and so does more
  // than one outside brackets, since the port could not be told from the address.
  const Case cases[] = {
      {"localhost:8744", true, "localhost", "8744"},
      {"127.0.0.1:1", true, "127.0.0.1", "1"},
      {"[::1]:8744", true, "::1", "8744"},
      {"localhost:", true, "localhost", ""},
      {"localhost", false, "", ""},
      {"::1", false, "", ""},
      {"[::1]", false, "", ""},
      {"a:b:c", false, "", ""},
      {"", false, "", ""},
  };
  for (const auto& c : cases) {
    std::string host, port;
    EXPECT_EQ(http::splitHostPort(c.in, host, port), c.ok) << c.in;
    // After a failed split the two outputs are not looked at, so callers should not rely on them
    // either.
    if (c.ok) {
      EXPECT_EQ(host, c.host) << c.in;
      EXPECT_EQ(port, c.port) << c.in;
    }
  }
}

}  // namespace
