#include "server/http/web_assets.h"

#include <map>
#include <regex>

#include <gtest/gtest.h>

#include "base/codec.h"
#include "base/crypto.h"
#include "server/http/embedded.h"

namespace http {
namespace {

WebFolder embedded() {
  return [](std::string_view name) -> std::optional<std::string_view> {
    const EmbeddedFile* f = findEmbedded(name);
    if (f == nullptr) return std::nullopt;
    return f->data;
  };
}

std::string hash24(std::string_view bytes) {
  base::Digest d = base::sha256(bytes);
  return base::hexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), 12));
}

Response get(const Router& router, const std::string& target, const std::string& method = "GET",
             const std::string& range = "") {
  Request req;
  req.method = method;
  req.setTarget(target);
  req.host = "127.0.0.1:8744";
  if (!range.empty()) req.headers.set("Range", range);
  Response w;
  router.serve(req, w);
  return w;
}

std::string header(const Response& w, const char* name) { return w.sentHeaders().get(name); }

void expectNotFound(const Router& router, const std::string& target, const std::string& method = "GET") {
  Response w = get(router, target, method);
  EXPECT_EQ(w.status(), 404) << method << " " << target;
  EXPECT_EQ(w.body(), "404 page not found\n") << target;
  EXPECT_EQ(header(w, "Content-Type"), "text/plain; charset=utf-8") << target;
  EXPECT_EQ(header(w, "X-Content-Type-Options"), "nosniff") << target;
}

class EmbeddedAssets : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(serveWebAssets(router, embedded()).ok()); }
  Router router;
};

TEST_F(EmbeddedAssets, EveryFileOfTheClientIsEmbedded) {
  size_t count = 1;  // index.html
  ASSERT_NE(findEmbedded("index.html"), nullptr);
  for (std::string_view name : kVersionedFiles) {
    EXPECT_NE(findEmbedded(name), nullptr) << name;
    ++count;
  }
  for (std::string_view name : kStaticFiles) {
    const EmbeddedFile* f = findEmbedded(name);
    ASSERT_NE(f, nullptr) << name;
    EXPECT_FALSE(f->data.empty()) << name;
    ++count;
  }
  EXPECT_EQ(count, 38u);
  // The packaged files are the real ones, not stand-ins.
  EXPECT_NE(findEmbedded("livekit.js")->data.find("LivekitClient"), std::string_view::npos);
  EXPECT_EQ(findEmbedded("voice-dsp/rnnoise.wasm")->data.substr(0, 4), std::string_view("\0asm", 4));
  EXPECT_EQ(findEmbedded("voice-dsp/rnnoise_simd.wasm")->data.substr(0, 4), std::string_view("\0asm", 4));
  EXPECT_EQ(findEmbedded("sounds/join.wav")->data.substr(0, 4), "RIFF");
  EXPECT_EQ(findEmbedded("kv-icon-512.png")->data.substr(1, 3), "PNG");
}

TEST_F(EmbeddedAssets, PageRefersToEveryVersionedFileByItsHash) {
  Response w = get(router, "/");
  ASSERT_EQ(w.status(), 200);
  const std::string page = w.body();
  for (std::string_view name : kVersionedFiles) {
    std::string plain = "\"/" + std::string(name) + "\"";
    EXPECT_EQ(page.find(plain), std::string::npos) << name;
    std::string bytes(findEmbedded(name)->data);
    std::string versioned = "\"/assets/" + hash24(bytes) + "/" + std::string(name) + "\"";
    EXPECT_NE(page.find(versioned), std::string::npos) << name;
    EXPECT_EQ(versionedPath(name, bytes), versioned.substr(1, versioned.size() - 2));
  }
  EXPECT_EQ(header(w, "Cache-Control"), "no-store");
  EXPECT_EQ(header(w, "Content-Type"), "text/html; charset=utf-8");

  Response again = get(router, "/index.html");
  EXPECT_EQ(again.status(), 200);
  EXPECT_EQ(again.body(), page);
  EXPECT_EQ(header(again, "Cache-Control"), "no-store");
}

TEST_F(EmbeddedAssets, VersionedFilesOnlyUnderTheirVersionedPath) {
  for (std::string_view name : kVersionedFiles) {
    std::string_view bytes = findEmbedded(name)->data;
    std::string path = versionedPath(name, bytes);
    Response w = get(router, path);
    EXPECT_EQ(w.status(), 200) << path;
    EXPECT_EQ(w.body(), bytes) << path;
    EXPECT_EQ(header(w, "Cache-Control"), "public, max-age=31536000, immutable");
    EXPECT_EQ(header(w, "Content-Type"), name == "style.css" ? "text/css; charset=utf-8"
                                                             : "text/javascript; charset=utf-8");
    EXPECT_FALSE(w.sentHeaders().has("ETag"));
    EXPECT_FALSE(w.sentHeaders().has("Last-Modified"));
    expectNotFound(router, "/" + std::string(name));
  }
  expectNotFound(router, "/assets/000000000000000000000000/app.js");
  expectNotFound(router, "/nowhere");
  expectNotFound(router, "/sounds/");
  expectNotFound(router, "/index.htm");
}

TEST_F(EmbeddedAssets, StaticFilesWithTheirTypes) {
  const std::map<std::string, std::string> types = {
      {"livekit.js", "text/javascript; charset=utf-8"},
      {"livekit-LICENSE.txt", "text/plain; charset=utf-8"},
      {"manifest.webmanifest", "application/manifest+json"},
      {"kv-icon-192.png", "image/png"},
      {"voice-dsp/rnnoise_simd.wasm", "application/wasm"},
      {"voice-dsp/rnnoise-worklet.js", "text/javascript; charset=utf-8"},
  };
  for (std::string_view name : kStaticFiles) {
    std::string path = "/" + std::string(name);
    Response w = get(router, path);
    EXPECT_EQ(w.status(), 200) << path;
    EXPECT_EQ(w.body(), findEmbedded(name)->data) << path;
    EXPECT_EQ(header(w, "Cache-Control"), "no-cache") << path;
    EXPECT_FALSE(w.sentHeaders().has("ETag"));
    EXPECT_FALSE(w.sentHeaders().has("Last-Modified"));
    auto it = types.find(std::string(name));
    if (it != types.end()) {
      EXPECT_EQ(header(w, "Content-Type"), it->second) << path;
    }
    if (name.ends_with(".wav")) {
      EXPECT_EQ(header(w, "Content-Type").rfind("audio/", 0), 0u) << path;
    }
    // Only GET (and HEAD) reach a static file.
    expectNotFound(router, path, "POST");
  }
}

TEST_F(EmbeddedAssets, HeadGivesTheHeadersOfGet) {
  std::string versioned = versionedPath("app.js", findEmbedded("app.js")->data);
  for (std::string target : {std::string("/"), std::string("/index.html"), versioned,
                             std::string("/sounds/join.wav"), std::string("/manifest.webmanifest")}) {
    Response g = get(router, target);
    Response h = get(router, target, "HEAD");
    EXPECT_EQ(h.status(), g.status()) << target;
    for (const char* name : {"Content-Type", "Cache-Control", "Content-Length"}) {
      EXPECT_EQ(header(h, name), header(g, name)) << target << " " << name;
    }
  }
}

TEST_F(EmbeddedAssets, RangesOnEveryKindOfRoute) {
  std::string versioned = versionedPath("app.js", findEmbedded("app.js")->data);
  const std::map<std::string, std::string_view> routes = {
      {"/", {}},
      {versioned, findEmbedded("app.js")->data},
      {"/sounds/join.wav", findEmbedded("sounds/join.wav")->data},
  };
  for (const auto& [target, bytes] : routes) {
    Response w = get(router, target, "GET", "bytes=4-11");
    EXPECT_EQ(w.status(), 206) << target;
    EXPECT_EQ(w.body().size(), 8u) << target;
    if (!bytes.empty()) {
      EXPECT_EQ(w.body(), bytes.substr(4, 8)) << target;
      EXPECT_EQ(header(w, "Content-Range"), "bytes 4-11/" + std::to_string(bytes.size())) << target;
    }
  }
}

TEST(WebAssets, RewritesOnlyDoubleQuotedAbsolutePaths) {
  std::map<std::string, std::string> files;
  for (std::string_view name : kVersionedFiles) files[std::string(name)] = "/* " + std::string(name) + " */";
  files["index.html"] =
      "<script src=\"/app.js\"></script><script src=\"/app.js\"></script>"
      "<link href=\"/style.css\"><a href='/app.js'>app.js</a> \"app.js\" \"/app.jsx\" \"/social.js\"";
  WebFolder folder = [&files](std::string_view name) -> std::optional<std::string_view> {
    auto it = files.find(std::string(name));
    if (it == files.end()) return std::nullopt;
    return std::string_view(it->second);
  };
  Router router;
  ASSERT_TRUE(serveWebAssets(router, folder).ok());
  const std::string app = "\"" + versionedPath("app.js", files["app.js"]) + "\"";
  const std::string css = "\"" + versionedPath("style.css", files["style.css"]) + "\"";
  const std::string social = "\"" + versionedPath("social.js", files["social.js"]) + "\"";
  EXPECT_EQ(get(router, "/").body(), "<script src=" + app + "></script><script src=" + app +
                                         "></script><link href=" + css +
                                         "><a href='/app.js'>app.js</a> \"app.js\" \"/app.jsx\" " + social);
  // A static file missing from the folder is simply not found.
  expectNotFound(router, "/livekit.js");
}

TEST(WebAssets, MissingPageOrVersionedFileIsAnError) {
  for (std::string missing : {"index.html", "app.js", "social.js"}) {
    WebFolder folder = [missing](std::string_view name) -> std::optional<std::string_view> {
      if (name == missing) return std::nullopt;
      return std::string_view("x");
    };
    Router router;
    base::Status s = serveWebAssets(router, folder);
    EXPECT_FALSE(s.ok()) << missing;
    EXPECT_NE(s.message().find(missing), std::string::npos) << s.message();
  }
}

}  // namespace
}  // namespace http
