/*
 * Takes the process from its arguments to one of several runs: usage text, data tools, a window on
 * a remote instance, or the stores with an HTTP server, with or without a local window. The order
 * in run matters: mode exits come first, then the data files, the journals, the routes and the
 * guard, and the main listener comes last, so bad configuration or data stops the start before
 * that port opens. The same stores object feeds the routes, the metrics callbacks and the journal
 * closing at the end.
 */
#include "server/run.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "base/clock.h"
#include "base/process.h"
#include "desktop/update/update.h"
#include "desktop/window/window_module.h"
#include "server/accounts/account_store.h"
#include "server/http/guard.h"
#include "server/http/server.h"
#include "server/http/stdio.h"
#include "server/media/media_server.h"
#include "server/rooms/media_bridge.h"
#include "server/media/turn.h"
#include "server/metrics/instance.h"
#include "server/metrics/metrics.h"
#include "server/rooms/service.h"
#include "server/social/social_store.h"
#include "server/startup/data_tools.h"
#include "server/startup/options.h"
#include "server/startup/routes.h"
#include "server/startup/startup.h"

namespace startup {
namespace {

// Gives 1 so that callers can write return fatal(...). closeJournals drops the result and uses it
// just to report. The flush comes before the return because one caller passes the result straight
// to _Exit.
int fatal(std::string_view message) {
  std::string line = datedLine(message);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  return 1;
}

// Clean stop: every journal folded into its file of record, each failure reported.
void closeJournals(Stores& stores) {
  // The braced list runs all three closes before the loop looks at the first result, so a journal
  // that fails to fold does not keep the later ones from being closed.
  for (base::Status closed : {stores.service->closeJournal(), stores.accounts->closeJournals(),
                              stores.service->social->closeJournal()})
    if (!closed.ok()) fatal(closed.message());
}

// An unset variable and one set to nothing both come back as "". It is also handed over as a
// lookup function to userConfigFolder and configuredTurn.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

// When options compete, the data tools win over the other modes, a remote window wins over a local
// server, and stdio wins over the listener even if noOpen is set too.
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

  if (opt.checkData || !opt.backup.empty()) {
    // The data path the server modes would use, without creating anything.
    std::string dataPath = opt.data;
    if (dataPath.empty()) {
      std::string config = userConfigFolder(env);
      // A data tool has nothing to work on without a path, so this ends the run, while the server
      // modes below go on with an empty path.
      if (config.empty()) return fatal("informe o arquivo de dados com --data");
      dataPath = config + "/Tarvelo/servidores.json";
    }
    if (opt.checkData) {
      bool damaged = false;
      std::string report = checkData(dataPath, damaged);
      std::fwrite(report.data(), 1, report.size(), stdout);
      std::fflush(stdout);
      // The report is printed before this exit, so it is seen in both cases. With a check and a
      // backup asked for together, damaged data stops the run before the backup is made.
      if (damaged) return 1;
    }
    if (!opt.backup.empty()) {
      std::string report;
      if (base::Status s = backupData(dataPath, opt.backup, report); !s.ok()) return fatal(s.message());
      std::fwrite(report.data(), 1, report.size(), stdout);
      std::fflush(stdout);
    }
    return 0;
  }

  desktop::setSkipUpdateOnce(opt.skipUpdateOnce);
  desktop::OpenWindowOptions windowOptions;
  windowOptions.skipUpdateOnce = opt.skipUpdateOnce;
  // The picture is copied into the options. A missing asset leaves brandPicture as it was and is
  // not an error.
  if (auto picture = web("tarvelo-no-mic.png")) windowOptions.brandPicture = std::string(*picture);

  // Remote window: nothing of the server starts.
  if (opt.connect.empty() && !opt.local && !opt.noOpen && !opt.stdio) opt.connect = TARVELO_PUBLIC_INSTANCE;
  // A plain start, with none of connect, local, noOpen or stdio set, has just been given the
  // built-in instance, so reaching the local server takes one of the last three. What gets opened
  // is the url that checkConnectURL produced, not the raw option.
  if (!opt.connect.empty()) {
    std::string url;
    base::Status s = checkConnectURL(opt.connect, url);
    if (!s.ok()) return fatal(s.message());
    if (s = desktop::loadWindowLayer(); !s.ok()) return fatal(s.message());
    s = desktop::openLoadedWindow(url, windowOptions);
    if (!s.ok()) return fatal(s.message());
    return 0;
  }
  // The local window: a missing window layer ends the process before any file or listener.
  if (!opt.noOpen && !opt.stdio) {
    if (base::Status s = desktop::loadWindowLayer(); !s.ok()) return fatal(s.message());
  }

  std::string dataPath = opt.data;
  // With noOpen and no data option the path stays empty: no rooms are loaded, and loadSocial
  // returns a store that neither reads nor writes a file.
  if (dataPath.empty() && !opt.noOpen) {
    std::string config = userConfigFolder(env);
    if (!config.empty()) {
      base::Status s = defaultDataPath(config, dataPath);
      if (!s.ok()) return fatal(s.message());
    }
  }

  // A null pointer after an OK status is a normal result and means there is no media server. The
  // cookie flag, the ICE text and the content policy below depend on it.
  std::shared_ptr<const media::mediaServer> media;
  if (base::Status s = media::configuredMediaServer(media); !s.ok()) return fatal(s.message());

  rooms::Rooms rooms;
  if (!dataPath.empty()) {
    if (base::Status s = loadRooms(dataPath, rooms); !s.ok()) return fatal(s.message());
  }

  // Cookies are marked Secure when the media server is reached over TLS (a public setup).
  const bool secure = media != nullptr && media->URL.size() > 3 && media->URL.compare(0, 4, "wss:") == 0;
  Stores stores;
  // The side files take the data path plus a suffix: "/srv/s.json" gives "/srv/s.json.contas" and
  // "/srv/s.json.amizades". An empty path has to stay empty, or a file named just ".contas" would
  // be addressed in the working folder.
  const std::string accountsPath = dataPath.empty() ? "" : dataPath + ".contas";
  if (base::Status s = accounts::accountStore::loadAccounts(accountsPath, secure, stores.accounts); !s.ok()) {
    return fatal(s.message());
  }
  std::shared_ptr<social::socialStore> friends;
  if (base::Status s = social::loadSocial(dataPath.empty() ? "" : dataPath + ".amizades", friends); !s.ok()) {
    return fatal(s.message());
  }

  // Has to run before the next statement, which moves rooms into the service. Nothing after that
  // may use the local variable.
  assignMessageIDs(rooms);
  stores.service = std::make_shared<rooms::Service>(std::move(rooms), dataPath, media, stores.accounts,
                                                    friends, base::systemClock());
  stores.service->setMediaBridge(rooms::bridgeFor(media));
  // The whole file after every change instead of the journal: the old cost, for bench/write.
  if (env("TARVELO_FOLD_EACH_CHANGE") != "1") {
    // The journals open once their files are loaded and before a listener runs. When this block is
    // skipped, socialStore::save rewrites the whole friends file on each change.
    if (base::Status s = stores.service->openJournal(); !s.ok()) return fatal(s.message());
    if (base::Status s = stores.accounts->openJournals(); !s.ok()) return fatal(s.message());
    if (base::Status s = stores.service->social->openJournal(); !s.ok()) return fatal(s.message());
  }

  std::string ice;
  if (base::Status s = iceConfig(opt.rtc, media != nullptr, ice, &stores.iceObject); !s.ok()) {
    return fatal(s.message());
  }
  if (base::Status s = media::configuredTurn(env, opt.turnSecretFile, opt.turnURLs, stores.turn); !s.ok()) {
    return fatal(s.message());
  }
  // Refused only when TURN is configured and iceServers is present without being a list, as in
  // {"iceServers": {}}. A missing iceServers passes.
  if (const auto* list = stores.iceObject.as_object().if_contains("iceServers");
      stores.turn && list && !list->is_array()) {
    return fatal("O arquivo ICE precisa de uma lista iceServers para receber o servidor TURN.");
  }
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
  // The stdio mode and the listener both serve this one handler, so the guard stands in front of
  // the router in either mode.
  http::Handler guarded = http::guard(router->handler(), guardOptions);

  // The operator's metrics listener: its own router and a small server of its own.
  std::unique_ptr<http::Server> metricsServer;
  if (!opt.metrics.empty()) {
    if (!opt.metricsPublic && !metrics::loopbackAddress(opt.metrics)) {
      return fatal("O endereço de --metrics não é local (127.0.0.1, [::1] ou localhost); use --metrics-public "
                   "para servir as métricas em outro endereço.");
    }
    // The old handler is moved into the lambda before the result is assigned back. The timing
    // encloses the guard, so requests the guard answers itself are counted as well.
    guarded = [handler = std::move(guarded)](const http::Request& req, http::Response& w) {
      const auto start = std::chrono::steady_clock::now();
      handler(req, w);
      metrics::countRequest(req.path, w.status(), std::chrono::steady_clock::now() - start);
    };
    auto instance = std::make_shared<metrics::Instance>();
    // These callbacks hold shared pointers to the stores and read the figures when called, not
    // now.
    instance->rooms = [service = stores.service] { return service->stats(); };
    instance->accounts = [store = stores.accounts] {
      return metrics::accountCounts{store->accountCount(), store->hashSlotsInUse(), accounts::kHashSlots};
    };
    instance->dataPath = dataPath;
    instance->mediaServer = media != nullptr;
    auto metricsRouter = std::make_shared<http::Router>();
    metrics::registerRoutes(*metricsRouter, instance);
    http::ServerOptions o;
    o.workerThreads = 1;
    o.maxWorkerThreads = 4;
    o.maxConnections = 64;
    o.bodyLimit = [](const http::Request&) -> size_t { return 0; };
    metricsServer = std::make_unique<http::Server>(
        [metricsRouter](const http::Request& req, http::Response& w) { metricsRouter->serve(req, w); }, o);
    // metricsServer is declared outside this block because destroying it here would end the
    // listener that has just been started.
    if (base::Status s = metricsServer->listen(opt.metrics); !s.ok()) return fatal(s.message());
    metricsServer->serveInBackground();
  }

  if (opt.stdio) {
    // Ends only with the input (or a broken line): always through the fatal path.
    base::Status s = http::serveStdio(guarded);
    return fatal(s.ok() ? "fim da entrada padrão" : s.message());
  }

  http::ServerOptions serverOptions;
  // hardware_concurrency may give 0 when the count is unknown. The clamp turns 0 into 1 thread and
  // 16 into 4.
  serverOptions.ioThreads = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
  serverOptions.runOnIoThread = [turn = stores.turn != nullptr](const http::Request& req) {
    return answeredFromMemory(req, turn);
  };
  serverOptions.bodyLimit = bodyLimit;
  http::Server server(guarded, serverOptions);
  if (base::Status s = server.listen(opt.listen); !s.ok()) return fatal(s.message());
  std::printf("Tarvelo: http://%s\n", server.address().c_str());
  if (metricsServer) std::printf("Métricas: http://%s/metrics\n", metricsServer->address().c_str());
  // Standard output is usually block-buffered on a pipe, and the next calls block, so without the
  // flush a parent process would wait for the address.
  std::fflush(stdout);

  if (opt.noOpen) {
    // SIGINT / SIGTERM: a clean stop folds every journal into its file, then the process ends
    // by the signal as before.
    base::onStopSignal([&server] { server.close(); });
    base::Status s = server.serve();
    // serve returns after the signal callback closes the server, or for another reason. Only a
    // recorded signal takes the clean path; otherwise the run ends with status 1 even if serve
    // reported OK.
    if (int sig = base::stopSignal()) {
      closeJournals(stores);
      base::endWithSignal(sig);
    }
    return fatal(s.ok() ? "o servidor parou" : s.message());
  }

  // Serving starts before the window opens because the window loads its page from this address.
  server.serveInBackground();
  base::Status s = desktop::openLoadedWindow("http://" + server.address(), windowOptions);
  server.close();
  closeJournals(stores);
  // Requests still running are not waited for: the process ends here.
  std::fflush(stdout);
  // _Exit skips destructors, so requests still running do not meet stores being torn down. It need
  // not flush stdio either, hence the explicit flush of stdout before it.
  std::_Exit(s.ok() ? 0 : fatal(s.message()));
}

}  // namespace startup
