/*
 * Tests the three parts an HTTP message is made of here: the header list with its helpers for
 * comma lists, the request with its target and query, and the response a handler writes into. The
 * response tests centre on one rule, that the first write or writeHeader fixes the status and
 * headers and later changes to them are not sent. They also pin down when a static body is viewed
 * in place and when it is copied.
 */
#include "server/http/headers.h"
#include "server/http/request.h"
#include "server/http/response.h"

#include <gtest/gtest.h>

namespace {

TEST(Headers, CaseInsensitiveInOrder) {
  http::Headers h;
  h.add("Set-Cookie", "a=1");
  h.add("X-One", "1");
  h.add("set-cookie", "b=2");
  // With several values under one name, get() gives the first one added; values() gives them all
  // in order.
  EXPECT_EQ(h.get("SET-COOKIE"), "a=1");
  EXPECT_EQ(h.values("Set-Cookie"), (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_TRUE(h.has("x-one"));
  EXPECT_EQ(h.get("missing"), "");
  // Both cookies collapse into one entry at the place of the first, which leaves two entries in
  // the list, not three.
  h.set("SET-cookie", "c=3");
  EXPECT_EQ(h.values("set-cookie"), std::vector<std::string>{"c=3"});
  ASSERT_EQ(h.all().size(), 2u);
  EXPECT_EQ(h.all()[0].first, "Set-Cookie");  // position and spelling of the first kept
  EXPECT_EQ(h.all()[0].second, "c=3");
  h.del("X-ONE");
  EXPECT_FALSE(h.has("x-one"));
  h.set("New", "v");
  EXPECT_EQ(h.all().back(), (std::pair<std::string, std::string>{"New", "v"}));
}

TEST(Headers, ListItemsAndTokens) {
  // Spaces and tabs around an item are trimmed. Empty items are kept at the start and in the
  // middle, but one after the last comma is dropped: ",a" gives two items and "a," gives one.
  struct row {
    std::string value;
    std::vector<std::string> items;
  } rows[] = {
      {"", {}},
      {"close", {"close"}},
      {" gzip ,\tchunked\t", {"gzip", "chunked"}},
      {"a,,b", {"a", "", "b"}},
      {"a, ,b", {"a", "", "b"}},
      {"a,", {"a"}},
      {",a", {"", "a"}},
      {"keep-alive, Close", {"keep-alive", "Close"}},
  };
  for (const auto& r : rows) {
    std::vector<std::string> got;
    http::forEachListItem(r.value, ',', [&](std::string_view item) {
      got.emplace_back(item);
      return true;
    });
    EXPECT_EQ(got, r.items) << r.value;
  }
  std::vector<std::string> first;
  http::forEachListItem("a;b;c", ';', [&](std::string_view item) {
    first.emplace_back(item);
    // Returning false ends the walk: "a" makes the size 1 and it goes on, "b" makes it 2 and "c"
    // is never visited.
    return first.size() < 2;
  });
  EXPECT_EQ(first, (std::vector<std::string>{"a", "b"}));

  EXPECT_TRUE(http::hasToken("keep-alive, Close", "close"));
  EXPECT_TRUE(http::hasToken("\tCLOSE\t", "close"));
  // A token must equal a whole item, so "closed" does not count as "close".
  EXPECT_FALSE(http::hasToken("closed, keep-alive", "close"));
  EXPECT_FALSE(http::hasToken("", "close"));
  EXPECT_FALSE(http::hasToken("clo se", "close"));
}

TEST(Request, TargetAndQuery) {
  http::Request r;
  // In the query, %2B is a real plus while a bare + is a space, and the first of two equal names
  // wins. A pair with a broken escape or a semicolon reads as empty, just like a missing name.
  r.setTarget("/chat/a%20b?room=x%2By&name=Jo%C3%A3o+Silva&room=second&flag&bad=%zz&semi=1;2");
  EXPECT_EQ(r.target, "/chat/a%20b?room=x%2By&name=Jo%C3%A3o+Silva&room=second&flag&bad=%zz&semi=1;2");
  EXPECT_EQ(r.path, "/chat/a b");
  EXPECT_EQ(r.rawQuery, "room=x%2By&name=Jo%C3%A3o+Silva&room=second&flag&bad=%zz&semi=1;2");
  EXPECT_EQ(r.query("room"), "x+y");
  EXPECT_EQ(r.query("name"), "João Silva");
  EXPECT_EQ(r.query("flag"), "");
  EXPECT_EQ(r.query("bad"), "");
  EXPECT_EQ(r.query("semi"), "");
  EXPECT_EQ(r.query("missing"), "");

  http::Request plain;
  plain.setTarget("/api");
  EXPECT_EQ(plain.path, "/api");
  EXPECT_EQ(plain.rawQuery, "");

  http::Request absolute;
  // In the absolute form the target itself supplies the host, and the path starts after it.
  absolute.setTarget("http://127.0.0.1:8744/x?y=1");
  EXPECT_EQ(absolute.path, "/x");
  EXPECT_EQ(absolute.query("y"), "1");
  EXPECT_EQ(absolute.host, "127.0.0.1:8744");

  r.pathValues = {{"id", "7"}};
  EXPECT_EQ(r.pathValue("id"), "7");
  EXPECT_EQ(r.pathValue("other"), "");
}

TEST(Response, StatusAndHeaderSnapshot) {
  http::Response w;
  EXPECT_EQ(w.status(), 200);
  w.headers().set("A", "1");
  // Before anything is written, sentHeaders() still shows the current headers.
  EXPECT_EQ(w.sentHeaders().get("A"), "1");
  // From here on the status and headers are fixed: the two header changes and the 500 below have
  // no effect, while the body can still grow.
  w.writeHeader(201);
  w.headers().set("A", "changed");
  w.headers().set("B", "late");
  w.writeHeader(500);
  w.write("x");
  w.write("y");
  EXPECT_EQ(w.status(), 201);
  EXPECT_EQ(w.sentHeaders().get("A"), "1");
  EXPECT_FALSE(w.sentHeaders().has("B"));
  EXPECT_EQ(w.body(), "xy");

  http::Response implicit;
  implicit.write("body");
  EXPECT_TRUE(implicit.headerWritten());
  EXPECT_EQ(implicit.status(), 200);
}

TEST(Response, StaticBodiesAreViewedUntilChanged) {
  // Static storage matters, because the response keeps a view of these bytes and does not own
  // them.
  static const char kData[] = "compiled-in bytes";
  http::Response w;
  w.writeStatic(kData);
  EXPECT_EQ(w.status(), 200);
  // Both sides are char pointers, so this compares addresses, not text.
  EXPECT_EQ(w.bodyView().data(), kData);  // no copy
  EXPECT_EQ(w.bodyView(), "compiled-in bytes");
  // Appending needs a buffer of its own, so the static bytes are copied first and the view moves
  // away from kData.
  w.write("+more");
  EXPECT_EQ(w.body(), "compiled-in bytes+more");
  EXPECT_NE(w.bodyView().data(), kData);

  http::Response after;
  after.write("a");
  // With a body already begun there is nothing to view in place, so the bytes are appended.
  after.writeStatic(kData);
  EXPECT_EQ(after.body(), std::string("a") + kData);

  http::Response read;
  read.writeStatic(kData);
  EXPECT_EQ(read.body(), kData);       // reading the body copies it once
  EXPECT_EQ(read.bodyView(), kData);
  // The change goes to the response's own copy; kData is const and stays as it was.
  read.mutableBody() += "!";
  EXPECT_EQ(read.bodyView(), std::string(kData) + "!");
}

TEST(Response, ErrorBodies) {
  http::Response w;
  // Called before jsonFail, since headers set after the answer has begun would not be sent.
  http::jsonHeaders(w);
  http::jsonFail(w, 403, "Acesso <negado> & \"bloqueado\"");
  EXPECT_EQ(w.status(), 403);
  EXPECT_EQ(w.body(), "{\"error\":\"Acesso \\u003cnegado\\u003e \\u0026 \\\"bloqueado\\\"\"}\n");
  EXPECT_EQ(w.sentHeaders().get("Content-Type"), "application/json");
  EXPECT_EQ(w.sentHeaders().get("Cache-Control"), "no-store");

  http::Response t;
  // A type left by the handler must give way, or the plain error text would be read as HTML.
  t.headers().set("Content-Type", "text/html");
  http::textError(t, 404, "404 page not found");
  EXPECT_EQ(t.status(), 404);
  EXPECT_EQ(t.body(), "404 page not found\n");
  EXPECT_EQ(t.sentHeaders().get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(t.sentHeaders().get("X-Content-Type-Options"), "nosniff");
}

}  // namespace
