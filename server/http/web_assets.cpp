#include "server/http/web_assets.h"

#include <fstream>
#include <memory>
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

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

std::string versionedPath(std::string_view name, std::string_view bytes) {
  base::Digest digest = base::sha256(bytes);
  std::string_view prefix(reinterpret_cast<const char*>(digest.data()), 12);
  return "/assets/" + base::hexEncode(prefix) + "/" + std::string(name);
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
    static const std::string type = wavType();
    return type;
  }
  return "application/octet-stream";
}

base::Status serveWebAssets(Router& router, const WebFolder& web) {
  std::optional<std::string_view> index = web("index.html");
  if (!index) return base::Status::Error("open index.html: file does not exist");
  auto page = std::make_shared<std::string>(*index);

  for (std::string_view name : kVersionedFiles) {
    std::optional<std::string_view> bytes = web(name);
    if (!bytes) return base::Status::Error("open " + std::string(name) + ": file does not exist");
    const std::string path = versionedPath(name, *bytes);
    replaceAll(*page, "\"/" + std::string(name) + "\"", "\"" + path + "\"");
    router.handle("GET " + path, [name, data = *bytes](const Request& req, Response& w) {
      w.headers().set("Cache-Control", "public, max-age=31536000, immutable");
      serveContent(req, w, contentTypeFor(name), data);
    });
  }

  for (std::string_view name : kStaticFiles) {
    std::optional<std::string_view> bytes = web(name);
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
    w.headers().set("Cache-Control", "no-store");
    serveContent(req, w, contentTypeFor("index.html"), *page);
  });
  return base::Status::OK();
}

}  // namespace http
