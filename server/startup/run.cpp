/*
 * Takes the command line to an exit code: 0 for help or a window that ended without error, 2 for
 * bad arguments, 1 for a fatal error. With an address to connect to, only a window is opened;
 * otherwise the data is loaded, the service, routes and guard are built on it, and a server
 * listens. Later stages take the results of earlier ones: message identifiers are set before the
 * rooms move into the service, and routes are registered before the guard wraps the router's
 * handler.
 */
#include "server/startup/run.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "base/clock.h"
#include "desktop/window/open_window.h"
#include "server/http/guard.h"
#include "server/http/server.h"
#include "server/media/media_server.h"
#include "server/rooms/service.h"
#include "server/startup/options.h"
#include "server/startup/routes.h"
#include "server/startup/startup.h"

namespace startup {
namespace {

// Gives back the exit code 1, so a caller can report and leave in one statement.
int fatal(std::string_view message) {
  std::string line = datedLine(message);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  return 1;
}

// An unset variable and an empty one look the same to the caller. The test is needed because a
// std::string must not be built from a null pointer.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

int run(const std::string& program, const std::vector<std::string>& args, const http::WebFolder& web) {
  Options opt;
  std::string error;
  switch (parseOptions(args, opt, error)) {
    case ParseResult::help: {
      std::string usage = usageText(program);
      std::fwrite(usage.data(), 1, usage.size(), stdout);
      return 0;
    }
    case ParseResult::bad: {
      std::string text = error + "\n" + usageText(program);
      std::fwrite(text.data(), 1, text.size(), stderr);
      return 2;
    }
    case ParseResult::ok:
      break;
  }

  desktop::OpenWindowOptions windowOptions;
  windowOptions.skipUpdateOnce = opt.skipUpdateOnce;

  // Remote window: nothing of the server starts.
  if (opt.connect.empty() && !opt.local && !opt.noOpen && !opt.stdio) opt.connect = TARVELO_PUBLIC_INSTANCE;
  if (!opt.connect.empty()) {
    std::string url;
    base::Status s = checkConnectURL(opt.connect, url);
    if (!s.ok()) return fatal(s.message());
    s = desktop::openWindow(url, windowOptions);
    if (!s.ok()) return fatal(s.message());
    return 0;
  }

  std::string dataPath = opt.data;
  // With opt.noOpen and no path given, dataPath stays empty: no rooms are loaded and the service
  // gets the empty path.
  if (dataPath.empty() && !opt.noOpen) {
    std::string config = userConfigFolder(env);
    if (!config.empty()) {
      base::Status s = defaultDataPath(config, dataPath);
      if (!s.ok()) return fatal(s.message());
    }
  }

  std::shared_ptr<const media::mediaServer> media;
  if (base::Status s = media::configuredMediaServer(media); !s.ok()) return fatal(s.message());

  rooms::Rooms rooms;
  if (!dataPath.empty()) {
    if (base::Status s = loadRooms(dataPath, rooms); !s.ok()) return fatal(s.message());
  }
  assignMessageIDs(rooms);

  Stores stores;
  stores.service = std::make_shared<rooms::Service>(std::move(rooms), dataPath, media, stores.accounts,
                                                    nullptr, base::systemClock());

  std::string ice;
  if (base::Status s = iceConfig(opt.rtc, media != nullptr, ice); !s.ok()) return fatal(s.message());
  const std::string csp = contentSecurityPolicy(media.get(), TARVELO_MEDIA_CLOUD_SUFFIX);

  auto router = std::make_shared<http::Router>();
  if (base::Status s = registerRoutes(*router, stores, std::move(ice), web); !s.ok()) {
    return fatal(s.message());
  }

  http::GuardOptions guardOptions;
  guardOptions.contentSecurityPolicy = csp;
  guardOptions.listen = opt.listen;
  guardOptions.noOpen = opt.noOpen;
  guardOptions.stdio = opt.stdio;
  http::Handler guarded = http::guard(router->handler(), guardOptions);

  if (opt.stdio) return fatal("o modo --stdio ainda não está disponível nesta versão");

  http::Server server(guarded);
  if (base::Status s = server.listen(opt.listen); !s.ok()) return fatal(s.message());
  // Printed only once listen() has succeeded. The flush gets the line out at once even when stdout
  // is a pipe and therefore buffered.
  std::printf("Tarvelo: http://%s\n", server.address().c_str());
  std::fflush(stdout);

  if (opt.noOpen) {
    // serve() returning at all ends the program with code 1, even with an OK status.
    base::Status s = server.serve();
    return fatal(s.ok() ? "o servidor parou" : s.message());
  }

  server.serveInBackground();
  base::Status s = desktop::openWindow("http://" + server.address(), windowOptions);
  // Runs whether or not the window opened, before the status decides the exit code.
  server.close();
  if (!s.ok()) return fatal(s.message());
  return 0;
}

}  // namespace startup
