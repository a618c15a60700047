/*
 * Tests how the web client is versioned and served. A WebFolder maps a name to bytes; versionFiles
 * turns the listed files into hashed paths with rewritten bodies, and serveWebAssets registers
 * routes for the page, the versioned files and the static files on a Router. The fixture runs this
 * on the embedded files, while the later tests feed small in-memory maps to pin rewriting, import
 * parsing, hashing and errors. Requests go straight into Router::serve, so no socket is involved.
 */
#include "server/http/web_assets.h"

#include <map>
#include <regex>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "base/codec.h"
#include "base/crypto.h"
#include "server/http/embedded.h"

namespace http {
namespace {

// Adapts the embedded file lookup to the WebFolder shape: a null pointer becomes nullopt, so a
// missing file stays distinct from an empty one.
WebFolder embedded() {
  return [](std::string_view name) -> std::optional<std::string_view> {
    const EmbeddedFile* f = findEmbedded(name);
    if (f == nullptr) return std::nullopt;
    return f->data;
  };
}

// Recomputes the path hash independently of the code under test: the first 12 bytes of the SHA-256
// digest, which give 24 hex digits.
std::string hash24(std::string_view bytes) {
  base::Digest d = base::sha256(bytes);
  return base::hexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), 12));
}

// Runs one request through the router in process and returns the finished response. An empty range
// means that no Range header is set at all, rather than an empty one.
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

// Pins the whole not-found answer, not just the status, so a route that produces its own 404 with
// another body or type is noticed.
void expectNotFound(const Router& router, const std::string& target, const std::string& method = "GET") {
  Response w = get(router, target, method);
  EXPECT_EQ(w.status(), 404) << method << " " << target;
  EXPECT_EQ(w.body(), "404 page not found\n") << target;
  EXPECT_EQ(header(w, "Content-Type"), "text/plain; charset=utf-8") << target;
  EXPECT_EQ(header(w, "X-Content-Type-Options"), "nosniff") << target;
}

// The folder captures the map by reference and hands out views into its strings, so the map must
// outlive the folder and the entries must not change while a view is in use.
WebFolder fromMap(const std::map<std::string, std::string>& files) {
  return [&files](std::string_view name) -> std::optional<std::string_view> {
    auto it = files.find(std::string(name));
    if (it == files.end()) return std::nullopt;
    return std::string_view(it->second);
  };
}

// Serves the embedded files through a router and also versions them separately, so that tests can
// compare what the router sends with the expected paths and bodies. byName holds pointers into
// files, so files must not be resized once SetUp has filled the index.
class EmbeddedAssets : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here makes GoogleTest skip the test body, so the tests can rely on a filled
    // router and index.
    ASSERT_TRUE(serveWebAssets(router, embedded()).ok());
    ASSERT_TRUE(versionFiles(embedded(), {std::begin(kVersionedFiles), std::end(kVersionedFiles)}, files).ok());
    for (const VersionedFile& file : files) byName[file.name] = &file;
  }
  Router router;
  std::vector<VersionedFile> files;
  std::map<std::string, const VersionedFile*> byName;
};

TEST_F(EmbeddedAssets, EveryFileOfTheClientIsEmbedded) {
  // Starts at one for the page, which is in neither of the two name lists.
  size_t count = 1;  // index.html
  ASSERT_NE(findEmbedded("index.html"), nullptr);
  for (std::string_view name : kVersionedFiles) {
    EXPECT_NE(findEmbedded(name), nullptr) << name;
    ++count;
  }
  for (std::string_view name : kStaticFiles) {
    const EmbeddedFile* f = findEmbedded(name);
    // Fatal, because the next line dereferences the pointer.
    ASSERT_NE(f, nullptr) << name;
    EXPECT_FALSE(f->data.empty()) << name;
    ++count;
  }
  // One page plus both lists; adding or removing a client file means changing this total.
  EXPECT_EQ(count, 50u);
  // The packaged files are the real ones, not stand-ins.
  EXPECT_NE(findEmbedded("livekit.js")->data.find("LivekitClient"), std::string_view::npos);
  // The explicit length 4 is needed because the WebAssembly magic starts with a NUL byte.
  EXPECT_EQ(findEmbedded("voice-dsp/rnnoise.wasm")->data.substr(0, 4), std::string_view("\0asm", 4));
  EXPECT_EQ(findEmbedded("voice-dsp/rnnoise_simd.wasm")->data.substr(0, 4), std::string_view("\0asm", 4));
  EXPECT_EQ(findEmbedded("sounds/join.wav")->data.substr(0, 4), "RIFF");
  // Skips the first byte of the PNG signature, which is not ASCII, and compares the three letters
  // after it.
  EXPECT_EQ(findEmbedded("kv-icon-512.png")->data.substr(1, 3), "PNG");
}

TEST_F(EmbeddedAssets, PageRefersToEveryVersionedFileByItsHash) {
  Response w = get(router, "/");
  ASSERT_EQ(w.status(), 200);
  const std::string page = w.body();
  for (std::string_view name : kVersionedFiles) {
    // The quoted absolute form, such as "/main.js", is what the page source uses and must be gone
    // after rewriting.
    std::string plain = "\"/" + std::string(name) + "\"";
    EXPECT_EQ(page.find(plain), std::string::npos) << name;
    EXPECT_NE(page.find("\"" + byName[std::string(name)]->path + "\""), std::string::npos) << name;
  }
  // The style sheet imports nothing: its hash is that of its bytes.
  std::string css(findEmbedded("style.css")->data);
  EXPECT_EQ(byName["style.css"]->path, "/assets/" + hash24(css) + "/style.css");
  EXPECT_EQ(versionedPath("style.css", css), byName["style.css"]->path);
  // The entry module, and before it a preload of every other module.
  const size_t entry = page.find("<script type=\"module\" src=\"" + byName["main.js"]->path + "\"></script>");
  ASSERT_NE(entry, std::string::npos);
  for (std::string_view name : kVersionedFiles) {
    // The style sheet is not a module, and the entry is loaded by the script tag itself, so
    // neither is expected as a preload.
    if (name == "style.css" || name == "main.js") continue;
    const size_t preload = page.find("<link rel=\"modulepreload\" href=\"" + byName[std::string(name)]->path + "\">");
    // Also fails when the preload is absent, since npos is the largest size_t and cannot be less
    // than entry.
    EXPECT_LT(preload, entry) << name;
  }
  // The page names the hashed paths, so a stored copy could keep pointing at paths that a newer
  // set of files no longer has.
  EXPECT_EQ(header(w, "Cache-Control"), "no-store");
  EXPECT_EQ(header(w, "Content-Type"), "text/html; charset=utf-8");

  Response again = get(router, "/index.html");
  EXPECT_EQ(again.status(), 200);
  EXPECT_EQ(again.body(), page);
  EXPECT_EQ(header(again, "Cache-Control"), "no-store");
}

// Following the served imports from the entry reaches every module, each under a routed
// path; no relative import is left for the browser to resolve.
TEST_F(EmbeddedAssets, ServedModulesImportEachOtherByVersionedPath) {
  // Group 1 is the whole versioned path to request next, group 2 the plain file name used to look
  // up the expected path.
  const std::regex specifier("from '(/assets/[0-9a-f]{24}/([a-z-]+\\.js))'");
  std::set<std::string> reached{"main.js"};
  std::vector<std::string> queue{byName["main.js"]->path};
  while (!queue.empty()) {
    const std::string path = queue.back();
    queue.pop_back();
    Response w = get(router, path);
    ASSERT_EQ(w.status(), 200) << path;
    EXPECT_EQ(header(w, "Content-Type"), "text/javascript; charset=utf-8") << path;
    const std::string body = w.body();
    // moduleImports reports imports of the './name.js' form, so an empty list shows that each of
    // them was rewritten.
    EXPECT_EQ(moduleImports(body), std::vector<std::string>{}) << path;
    for (std::sregex_iterator it(body.begin(), body.end(), specifier), end; it != end; ++it) {
      EXPECT_EQ((*it)[1].str(), byName[(*it)[2].str()]->path) << path;
      // insert reports true only for a name not met before, so each module is queued once and the
      // walk ends even if modules import each other in a cycle.
      if (reached.insert((*it)[2].str()).second) queue.push_back((*it)[1].str());
    }
  }
  std::set<std::string> modules;
  for (std::string_view name : kVersionedFiles) {
    if (name.ends_with(".js")) modules.insert(std::string(name));
  }
  // Equality works both ways: a versioned module that nothing imports fails the test, just as an
  // unknown one would.
  EXPECT_EQ(reached, modules);
}

TEST_F(EmbeddedAssets, VersionedFilesOnlyUnderTheirVersionedPath) {
  for (std::string_view name : kVersionedFiles) {
    const VersionedFile& file = *byName[std::string(name)];
    const std::string& path = file.path;
    Response w = get(router, path);
    EXPECT_EQ(w.status(), 200) << path;
    EXPECT_EQ(w.body(), file.body) << path;
    // The hash is part of the path, so changed content gets a new path and a copy may be kept for
    // a year (31536000 seconds is 365 days) without asking again.
    EXPECT_EQ(header(w, "Cache-Control"), "public, max-age=31536000, immutable");
    EXPECT_EQ(header(w, "Content-Type"), name == "style.css" ? "text/css; charset=utf-8"
                                                             : "text/javascript; charset=utf-8");
    EXPECT_FALSE(w.sentHeaders().has("ETag"));
    EXPECT_FALSE(w.sentHeaders().has("Last-Modified"));
    // The plain name must not work as a second address, because it would be served without a hash
    // to tell versions apart.
    expectNotFound(router, "/" + std::string(name));
  }
  // Right shape and a real file name, but a hash that is not the file's: the router must not
  // ignore the hash part.
  expectNotFound(router, "/assets/000000000000000000000000/main.js");
  expectNotFound(router, "/nowhere");
  expectNotFound(router, "/sounds/");
  expectNotFound(router, "/index.htm");
}

TEST_F(EmbeddedAssets, StaticFilesWithTheirTypes) {
  // Only a sample of the static files has its exact type listed; the loop checks status, body and
  // caching for all of them.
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
    // A static path stays the same when its bytes change, so a browser may store the file but has
    // to check with the server before reusing it.
    EXPECT_EQ(header(w, "Cache-Control"), "no-cache") << path;
    EXPECT_FALSE(w.sentHeaders().has("ETag"));
    EXPECT_FALSE(w.sentHeaders().has("Last-Modified"));
    auto it = types.find(std::string(name));
    if (it != types.end()) {
      EXPECT_EQ(header(w, "Content-Type"), it->second) << path;
    }
    // Sound files are held only to the audio/ prefix: rfind with position 0 can match nowhere but
    // at the start.
    if (name.ends_with(".wav")) {
      EXPECT_EQ(header(w, "Content-Type").rfind("audio/", 0), 0u) << path;
    }
    // Only GET (and HEAD) reach a static file.
    expectNotFound(router, path, "POST");
  }
}

TEST_F(EmbeddedAssets, HeadGivesTheHeadersOfGet) {
  std::string versioned = byName["main.js"]->path;
  // Covers the page under both of its names, a versioned file and two static files, so each kind
  // of route is compared.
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
  std::string versioned = byName["main.js"]->path;
  // An empty view marks the page, whose rewritten bytes are not at hand here; only its status and
  // length are checked.
  const std::map<std::string, std::string_view> routes = {
      {"/", {}},
      {versioned, byName["main.js"]->body},
      {"/sounds/join.wav", findEmbedded("sounds/join.wav")->data},
  };
  for (const auto& [target, bytes] : routes) {
    // Both ends of a byte range are inclusive, so 4-11 is 8 bytes and corresponds to substr(4, 8).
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
  // These bodies import nothing, so each hash is that of the raw bytes and versionedPath can give
  // the expected path directly.
  for (std::string_view name : kVersionedFiles) files[std::string(name)] = "/* " + std::string(name) + " */";
  // The double-quoted "/main.js" (twice), "/style.css" and "/social.js" must change, the last one
  // even outside a tag. The single-quoted path, the bare text, the name without a slash and the
  // longer "/main.jsx" must stay as they are.
  files["index.html"] =
      "<script src=\"/main.js\"></script><script src=\"/main.js\"></script>"
      "<link href=\"/style.css\"><a href='/main.js'>main.js</a> \"main.js\" \"/main.jsx\" \"/social.js\"";
  Router router;
  ASSERT_TRUE(serveWebAssets(router, fromMap(files)).ok());
  const std::string main = "\"" + versionedPath("main.js", files["main.js"]) + "\"";
  const std::string css = "\"" + versionedPath("style.css", files["style.css"]) + "\"";
  const std::string social = "\"" + versionedPath("social.js", files["social.js"]) + "\"";
  EXPECT_EQ(get(router, "/").body(), "<script src=" + main + "></script><script src=" + main +
                                         "></script><link href=" + css +
                                         "><a href='/main.js'>main.js</a> \"main.js\" \"/main.jsx\" " + social);
  // A static file missing from the folder is simply not found.
  expectNotFound(router, "/livekit.js");
}

TEST(WebAssets, MissingPageOrVersionedFileIsAnError) {
  // One case each for the page, the entry module and another versioned file.
  for (std::string missing : {"index.html", "main.js", "social.js"}) {
    WebFolder folder = [missing](std::string_view name) -> std::optional<std::string_view> {
      if (name == missing) return std::nullopt;
      // Every other name resolves, so the one missing file is the sole cause of the error, and the
      // message has to name it.
      return std::string_view("x");
    };
    Router router;
    base::Status s = serveWebAssets(router, folder);
    EXPECT_FALSE(s.ok()) << missing;
    EXPECT_NE(s.message().find(missing), std::string::npos) << s.message();
  }
}

TEST(WebAssets, ModuleImportsAreStatementsThatStartALine) {
  // Only a statement at the very start of a line with a './name.js' specifier counts, and it is
  // reported without the './'. Indented lines, strings, comments, dynamic import() calls, parent
  // paths, URLs and subfolders give nothing. An import may span lines, may lack the final
  // semicolon and may have no space before the quote, but an unclosed quote or brace does not
  // match.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"import { a, b as c } from './util.js';", {"util.js"}},
      {"import {\n  a,\n  b\n} from \"./page.js\";\nimport d from './d.js'", {"page.js", "d.js"}},
      {"import * as ns from './a.js';\nimport def, { x } from './b.js';\nimport './side.js';", {"a.js", "b.js", "side.js"}},
      {"export { x } from './d.js';\nexport * from './e.js';\nexport * as n from './f.js';", {"d.js", "e.js", "f.js"}},
      {"x();\n  import { a } from './indented.js';", {}},
      {"const s = \"import x from './g.js'\";\n// import x from './c.js';", {}},
      {"import('./h.js');\nexport const from = './x.js';\nexport function f() {}", {}},
      {"import x from '../up.js';\nimport y from 'https://cdn.example/y.js';\nimport z from './sub/z.js';", {}},
      {"import x from './open.js\n';\nimport { a from './b.js';\nimport y from'./tight.js';", {"tight.js"}},
  };
  for (const auto& [script, expected] : cases) EXPECT_EQ(moduleImports(script), expected) << script;
}

// a -> b -> c -> b (a cycle), d alone.
std::map<std::string, std::string> moduleFixture() {
  // b and c import each other, so each served body contains the path of the other, and neither
  // hash can simply be taken from the finished text. c uses double quotes so that keeping the
  // quote style is tested too.
  return {
      {"a.js", "import { b } from './b.js';\nexport const a = b;\n"},
      {"b.js", "import { c } from './c.js';\nexport function b() { return c(); }\n"},
      {"c.js", "import { b } from \"./b.js\";\nexport function c() { return b; }\n"},
      {"d.js", "export const d = 1;\n"},
  };
}

// Versions the four fixture modules and indexes the result by name. The check is an EXPECT because
// the fatal ASSERT macros can only be used in functions returning void.
std::map<std::string, VersionedFile> version(const std::map<std::string, std::string>& files) {
  std::vector<VersionedFile> list;
  EXPECT_TRUE(versionFiles(fromMap(files), {"a.js", "b.js", "c.js", "d.js"}, list).ok());
  std::map<std::string, VersionedFile> out;
  for (VersionedFile& file : list) out[file.name] = std::move(file);
  return out;
}

TEST(WebAssets, AModuleIsServedWithItsImportsVersioned) {
  std::map<std::string, std::string> files = moduleFixture();
  std::map<std::string, VersionedFile> v = version(files);
  // Only the specifier changes; the rest of the source and its quote characters are kept.
  EXPECT_EQ(v["a.js"].body, "import { b } from '" + v["b.js"].path + "';\nexport const a = b;\n");
  EXPECT_EQ(v["c.js"].body, "import { b } from \"" + v["b.js"].path + "\";\nexport function c() { return b; }\n");
  // imports lists everything reached, not just direct imports: a names only b, and c comes in
  // through b.
  EXPECT_EQ(v["a.js"].imports, (std::vector<std::string>{"b.js", "c.js"}));
  // c reaches itself through b, yet a module is left out of its own list.
  EXPECT_EQ(v["c.js"].imports, std::vector<std::string>{"b.js"});
  EXPECT_EQ(v["d.js"].imports, std::vector<std::string>{});
  // With no imports, the path depends on nothing but the file's own bytes.
  EXPECT_EQ(v["d.js"].path, versionedPath("d.js", files["d.js"]));
  for (const auto& [name, file] : v) EXPECT_EQ(file.path.substr(file.path.size() - name.size()), name);
}

TEST(WebAssets, AModuleHashCoversEverythingItReaches) {
  std::map<std::string, std::string> files = moduleFixture();
  std::map<std::string, VersionedFile> before = version(files);
  // A change deep in the cycle: every module that reaches c gets a new path, d keeps its own.
  files["c.js"] += "// changed\n";
  std::map<std::string, VersionedFile> after = version(files);
  // a never mentions c, but it reaches it through b, so its path has to move too. Otherwise a
  // browser would keep a cached a that points at the old b.
  for (const char* name : {"a.js", "b.js", "c.js"}) EXPECT_NE(after[name].path, before[name].path) << name;
  EXPECT_EQ(after["d.js"].path, before["d.js"].path);
  // A change at the top leaves what it imports alone.
  files["a.js"] += "// changed\n";
  std::map<std::string, VersionedFile> top = version(files);
  EXPECT_NE(top["a.js"].path, after["a.js"].path);
  for (const char* name : {"b.js", "c.js", "d.js"}) EXPECT_EQ(top[name].path, after[name].path) << name;
}

TEST(WebAssets, ImportOfAFileThatIsNotVersionedIsAnError) {
  std::map<std::string, std::string> files = moduleFixture();
  // A re-export counts as an import. gone.js is neither in the folder nor in the versioned list,
  // and the error names both the importer and the target.
  files["d.js"] = "export * from './gone.js';\n";
  std::vector<VersionedFile> list;
  base::Status s = versionFiles(fromMap(files), {"a.js", "b.js", "c.js", "d.js"}, list);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.message(), "d.js imports gone.js, which is not a versioned file");
}

TEST(WebAssets, PagePreloadsEveryModuleItsScriptReaches) {
  std::map<std::string, std::string> files;
  for (std::string_view name : kVersionedFiles) files[std::string(name)] = "/* " + std::string(name) + " */";
  // main reaches util and page directly and state only through page; state imports page back, so
  // the expected list must show each module once despite the cycle.
  files["main.js"] = "import { u } from './util.js';\nimport { p } from './page.js';\n";
  files["page.js"] = "import { state } from './state.js';\n";
  files["state.js"] = "import { p } from './page.js';\n";
  files["index.html"] = "<head>\n  <script type=\"module\" src=\"/main.js\"></script>\n</head>\n";
  Router router;
  ASSERT_TRUE(serveWebAssets(router, fromMap(files)).ok());
  // Versioned again on its own, since the paths of modules with imports cannot be had from
  // versionedPath and the raw bytes.
  std::vector<VersionedFile> list;
  ASSERT_TRUE(versionFiles(fromMap(files), {std::begin(kVersionedFiles), std::end(kVersionedFiles)}, list).ok());
  std::map<std::string, std::string> path;
  for (const VersionedFile& file : list) path[file.name] = file.path;
  // Preloads go directly before the entry script, one per line with its indentation, in the order
  // the imports are met: util, page, state. Versioned modules that main does not reach are not
  // listed.
  EXPECT_EQ(get(router, "/").body(),
            "<head>\n"
            "  <link rel=\"modulepreload\" href=\"" + path["util.js"] + "\">\n"
            "  <link rel=\"modulepreload\" href=\"" + path["page.js"] + "\">\n"
            "  <link rel=\"modulepreload\" href=\"" + path["state.js"] + "\">\n"
            "  <script type=\"module\" src=\"" + path["main.js"] + "\"></script>\n"
            "</head>\n");
  Response w = get(router, path["main.js"]);
  EXPECT_EQ(w.body(), "import { u } from '" + path["util.js"] + "';\nimport { p } from '" + path["page.js"] + "';\n");
  EXPECT_EQ(header(w, "Content-Type"), "text/javascript; charset=utf-8");
}

}  // namespace
}  // namespace http
