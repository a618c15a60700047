#pragma once
// Route table with method + path patterns:
//   "GET /art/server/{id}/{version}/{kind}", "/api", "/" (catch-all).
// A pattern ending in "/" matches every path below it; other patterns match exactly.
// The most specific matching pattern wins; a GET pattern also answers HEAD; a pattern
// without a method accepts every method. No match -> 404 "404 page not found".
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "server/http/request.h"
#include "server/http/response.h"

namespace http {

using Handler = std::function<void(const Request&, Response&)>;

class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Registers `pattern`. Registering the same method+path twice is a programming error (aborts).
  void handle(const std::string& pattern, Handler handler);

  // Finds the route, fills req.pathValues and runs it.
  void serve(const Request& req, Response& w) const;

  // The handler as a value (for wrapping by the guard).
  Handler handler() const;

 private:
  struct Route;
  std::vector<std::unique_ptr<Route>> routes_;  // in registration order
};

}  // namespace http
