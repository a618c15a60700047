// Tarvelo: server, web client and desktop window in one executable.
#include <csignal>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/http/embedded.h"
#include "server/startup/run.h"

int main(int argc, char** argv) {
  // A closed peer (socket or the stdio parent) is an error to report, not a signal that kills.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  http::WebFolder web = [](std::string_view name) -> std::optional<std::string_view> {
    const http::EmbeddedFile* f = http::findEmbedded(name);
    if (f == nullptr) return std::nullopt;
    return f->data;
  };
  return startup::run("tarvelo", args, web);
}
