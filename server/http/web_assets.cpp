/*
 * Publishes the web page and its files through the router, with URLs that change when the content
 * does. serveWebAssets reads index.html, has versionFiles hash the files and rewrite the imports
 * between scripts, then puts the hashed paths into the page and registers the routes. One scan of
 * the scripts supplies both the dependency graph and the byte ranges to replace. The hashing and
 * its checks come before the first route, so an error returns with the router untouched.
 */
#include "server/http/web_assets.h"

#include <algorithm>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include "base/codec.h"
#include "base/crypto.h"
#include "server/http/response.h"
#include "server/http/serve_content.h"

namespace http {
namespace {

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The type the system's table (/etc/mime.types) gives for ".wav", else the sniffed one.
std::string wavType() {
  std::ifstream table("/etc/mime.types");
  std::string line;
  while (std::getline(table, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string type, ext;
    fields >> type;
    while (fields >> ext) {
      if (ext == "wav") return type;
    }
  }
  return "audio/wave";
}

// Goes on after the inserted text, so a `to` that contains `from` is not replaced again.
void replaceAll(std::string& text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// Keeps the first 12 bytes of the digest, which come out as 24 hex digits.
std::string hex12(std::string_view bytes) {
  base::Digest digest = base::sha256(bytes);
  return base::hexEncode(std::string_view(reinterpret_cast<const char*>(digest.data()), 12));
}

bool identChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '$';
}

size_t skipSpace(std::string_view s, size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  return i;
}

size_t skipIdent(std::string_view s, size_t i) {
  while (i < s.size() && identChar(s[i])) ++i;
  return i;
}

// `i` may equal s.size() but not exceed it, since substr throws beyond the end. The test of the
// next character keeps "importer" from counting as "import".
bool keywordAt(std::string_view s, size_t i, std::string_view word) {
  return s.substr(i, word.size()) == word && (i + word.size() >= s.size() || !identChar(s[i + word.size()]));
}

// Where a relative import stands: the text between the quotes, and the file it names.
struct ModuleImport {
  // Offsets into the script, without the quotes but with the leading "./"; `name` leaves the "./"
  // out.
  size_t start;
  size_t end;
  std::string name;
};

// The import of the import or export statement starting at `at`, if it is one that
// names a file of this folder ("./x.js").
std::optional<ModuleImport> statementImport(std::string_view s, size_t at) {
  const bool import = keywordAt(s, at, "import");
  if (!import && !keywordAt(s, at, "export")) return std::nullopt;
  // Both keywords have six letters. A bare import './x.js' skips the clause part below, while a
  // dynamic import(...) fails in it, as '(' starts no clause.
  size_t i = skipSpace(s, at + 6);
  if (i >= s.size()) return std::nullopt;
  if (!import || (s[i] != '\'' && s[i] != '"')) {
    // the clause: {a, b as c}, * as ns, *, or (import only) a default name before one of them
    if (import && identChar(s[i])) {
      i = skipSpace(s, skipIdent(s, i));
      if (i < s.size() && s[i] == ',') i = skipSpace(s, i + 1);
      else if (!keywordAt(s, i, "from")) return std::nullopt;
    }
    if (i < s.size() && s[i] == '{') {
      const size_t close = s.find('}', i);
      if (close == std::string_view::npos) return std::nullopt;
      i = close + 1;
    } else if (i < s.size() && s[i] == '*') {
      i = skipSpace(s, i + 1);
      if (keywordAt(s, i, "as")) i = skipIdent(s, skipSpace(s, i + 2));
    } else if (!keywordAt(s, i, "from")) {
      return std::nullopt;
    }
    i = skipSpace(s, i);
    // An export list without `from` ends here, as it names no file.
    if (!keywordAt(s, i, "from")) return std::nullopt;
    i = skipSpace(s, i + 4);
    if (i >= s.size() || (s[i] != '\'' && s[i] != '"')) return std::nullopt;
  }
  const char quote = s[i];
  const size_t close = s.find_first_of(std::string{quote, '\n'}, i + 1);
  if (close == std::string_view::npos || s[close] != quote) return std::nullopt;
  std::string_view target = s.substr(i + 1, close - i - 1);
  // Only a file name directly after "./" counts: "./lib/x.js" and "../x.js" are left as they
  // stand.
  if (target.substr(0, 2) != "./" || target.size() <= 2 || target.find('/', 2) != std::string_view::npos) {
    return std::nullopt;
  }
  return ModuleImport{i + 1, close, std::string(target.substr(2))};
}

// A text scan, not a parser: a statement counts only when its keyword stands at the very start of
// a line, so an indented import is neither versioned nor rewritten. The clause itself may run over
// several lines. Results come in file order, which the rewriting in versionFiles relies on.
std::vector<ModuleImport> importSpecifiers(std::string_view script) {
  std::vector<ModuleImport> found;
  for (size_t line = 0; line < script.size();) {
    if (auto target = statementImport(script, line)) found.push_back(*target);
    const size_t next = script.find('\n', line);
    if (next == std::string_view::npos) break;
    line = next + 1;
  }
  return found;
}

}  // namespace

std::string versionedPath(std::string_view name, std::string_view bytes) {
  return "/assets/" + hex12(bytes) + "/" + std::string(name);
}

std::vector<std::string> moduleImports(std::string_view script) {
  std::vector<std::string> names;
  for (const ModuleImport& target : importSpecifiers(script)) names.push_back(target.name);
  return names;
}

// Reads and scans the files, checks the imports, collects what each file reaches, then hashes and
// rewrites. `out` is touched only after the checks, so an error leaves it as it was.
base::Status versionFiles(const WebFolder& web, const std::vector<std::string_view>& names,
                          std::vector<VersionedFile>& out) {
  std::map<std::string, std::string_view, std::less<>> bytes;
  std::map<std::string, std::vector<ModuleImport>, std::less<>> specifiers;
  for (std::string_view name : names) {
    std::optional<std::string_view> data = web(name);
    if (!data) return base::Status::Error("open " + std::string(name) + ": file does not exist");
    bytes[std::string(name)] = *data;
    if (endsWith(name, ".js")) specifiers[std::string(name)] = importSpecifiers(*data);
  }
  for (const auto& [name, targets] : specifiers) {
    for (const ModuleImport& target : targets) {
      // The steps below look names up with operator[], which would quietly add an empty entry for
      // an unknown one.
      if (!bytes.count(target.name)) {
        return base::Status::Error(name + " imports " + target.name + ", which is not a versioned file");
      }
    }
  }
  // Everything each file reaches, nearest first (breadth first over its imports).
  std::map<std::string, std::vector<std::string>, std::less<>> reach;
  for (const auto& [name, data] : bytes) {
    std::vector<std::string>& list = reach[name];
    // Starting with the file itself ends import cycles: when a.js and b.js import each other, a.js
    // reaches just b.js.
    std::set<std::string> seen{name};
    std::deque<std::string> queue{name};
    while (!queue.empty()) {
      auto it = specifiers.find(queue.front());
      queue.pop_front();
      if (it == specifiers.end()) continue;
      for (const ModuleImport& target : it->second) {
        if (!seen.insert(target.name).second) continue;
        list.push_back(target.name);
        queue.push_back(target.name);
      }
    }
  }
  std::map<std::string, std::string, std::less<>> paths;
  for (const auto& [name, data] : bytes) {
    std::vector<std::string> covered = reach[name];
    if (covered.empty()) {
      paths[name] = versionedPath(name, data);
      continue;
    }
    std::sort(covered.begin(), covered.end());
    // Hashes the original bytes plus the digests of the files reached, not the rewritten bodies,
    // because two scripts that import each other would each need the other's path first. If a.js
    // imports b.js and b.js imports c.js, a change in c.js gives all three new paths, so no cached
    // importer keeps naming an old file.
    std::string input(data);
    for (const std::string& other : covered) {
      base::Digest digest = base::sha256(bytes[other]);
      input += '\0' + other + '\0' +
               base::hexEncode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
    }
    paths[name] = "/assets/" + hex12(input) + "/" + name;
  }
  out.clear();
  for (std::string_view name : names) {
    VersionedFile file{std::string(name), paths[std::string(name)], std::string(bytes[std::string(name)]),
                       reach[std::string(name)]};
    auto it = specifiers.find(name);
    if (it != specifiers.end()) {
      // From the end, so earlier offsets stay valid.
      for (auto target = it->second.rbegin(); target != it->second.rend(); ++target) {
        // "./b.js" (6 bytes) becomes "/assets/", 24 hex digits and "/b.js", 37 bytes in all, so
        // whatever follows moves by 31.
        file.body.replace(target->start, target->end - target->start, paths[target->name]);
      }
    }
    out.push_back(std::move(file));
  }
  return base::Status::OK();
}

std::string_view contentTypeFor(std::string_view name) {
  if (endsWith(name, ".js")) return "text/javascript; charset=utf-8";
  if (endsWith(name, ".css")) return "text/css; charset=utf-8";
  if (endsWith(name, ".html")) return "text/html; charset=utf-8";
  if (endsWith(name, ".png")) return "image/png";
  if (endsWith(name, ".wasm")) return "application/wasm";
  if (endsWith(name, ".txt")) return "text/plain; charset=utf-8";
  if (endsWith(name, ".webmanifest")) return "application/manifest+json";
  if (endsWith(name, ".wav")) {
    // Static, so the table is read once and the returned view stays valid for the route handlers
    // that keep it.
    static const std::string type = wavType();
    return type;
  }
  return "application/octet-stream";
}

base::Status serveWebAssets(Router& router, const WebFolder& web) {
  std::optional<std::string_view> index = web("index.html");
  if (!index) return base::Status::Error("open index.html: file does not exist");
  auto page = std::make_shared<std::string>(*index);

  std::vector<VersionedFile> files;
  base::Status versioned = versionFiles(web, std::vector<std::string_view>(std::begin(kVersionedFiles),
                                                                         std::end(kVersionedFiles)),
                                        files);
  if (!versioned.ok()) return versioned;
  std::map<std::string, std::string, std::less<>> paths;
  for (const VersionedFile& file : files) paths[file.name] = file.path;

  // Every module a page script reaches is fetched at once, not one import level at a time.
  for (const VersionedFile& file : files) {
    // Must run before the paths are replaced below, as it looks for the tag with the plain name.
    // The match is exact: a tag with other attributes or spacing gets no preload links.
    const std::string tag = "<script type=\"module\" src=\"/" + file.name + "\"></script>";
    for (size_t at = page->find(tag); at != std::string::npos; at = page->find(tag, at + 1)) {
      const size_t lineStart = page->rfind('\n', at) + 1;  // npos + 1 == 0
      std::string indent = page->substr(lineStart, at - lineStart);
      if (indent.find_first_not_of(" \t") != std::string::npos) indent.clear();
      std::string links;
      for (const std::string& module : file.imports) {
        links += "<link rel=\"modulepreload\" href=\"" + paths[module] + "\">\n" + indent;
      }
      page->insert(at, links);
      // Steps to the tag itself, now behind the links; otherwise the next find would hit the same
      // tag again.
      at += links.size();
    }
  }

  for (const VersionedFile& file : files) {
    // The quotes are part of the match, so the "/b.js" at the end of an already hashed path is
    // left alone.
    replaceAll(*page, "\"/" + file.name + "\"", "\"" + file.path + "\"");
    auto body = std::make_shared<const std::string>(file.body);
    std::string_view type = contentTypeFor(file.name);
    router.handle("GET " + file.path, [type, body](const Request& req, Response& w) {
      // A changed file gets a new path, so a browser may keep this one for 31536000 seconds, 365
      // days, without asking.
      w.headers().set("Cache-Control", "public, max-age=31536000, immutable");
      serveContent(req, w, type, *body);
    });
  }

  for (std::string_view name : kStaticFiles) {
    std::optional<std::string_view> bytes = web(name);
    // Captures views, not copies, so the folder's bytes must live as long as the route. A file
    // missing here does not stop the start; its route answers 404.
    router.handle("GET /" + std::string(name), [name, bytes](const Request& req, Response& w) {
      if (!bytes) {
        textError(w, 404, "404 page not found");
        return;
      }
      w.headers().set("Cache-Control", "no-cache");
      serveContent(req, w, contentTypeFor(name), *bytes);
    });
  }

  router.handle("/", [page](const Request& req, Response& w) {
    if (req.path != "/" && req.path != "/index.html") {
      textError(w, 404, "404 page not found");
      return;
    }
    // The page names the hashed paths, so a stored old copy would ask for old ones.
    w.headers().set("Cache-Control", "no-store");
    serveContent(req, w, contentTypeFor("index.html"), *page);
  });
  return base::Status::OK();
}

}  // namespace http
