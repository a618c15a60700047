// Tarvelo: server, web client and desktop window in one executable.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/process.h"
#include "server/http/embedded.h"
#include "server/run.h"

int main(int argc, char** argv) {
  base::prepareProcess();
  std::vector<std::string> args = base::programArguments(argc, argv);
  // Adapts the embedded file look-up to WebFolder: null becomes nullopt, and a found file is
  // returned as a view, which owns no bytes, so the embedded data must outlive it.
  http::WebFolder web = [](std::string_view name) -> std::optional<std::string_view> {
    const http::EmbeddedFile* f = http::findEmbedded(name);
    if (f == nullptr) return std::nullopt;
    return f->data;
  };
  return startup::run("tarvelo", args, web);
}
