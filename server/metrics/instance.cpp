/*
 * Answers the metrics listener's two routes from a shared, read-only Instance. A scrape builds its
 * whole text anew: the process-wide counters first, then figures fetched through the store
 * callbacks, then file sizes read from disk. The health check instead tries a real write and looks
 * at the flag left by the last media request.
 */
#include "server/metrics/instance.h"

#include <filesystem>
#include <system_error>

#include "base/paths.h"
#include "base/random.h"
#include "base/save.h"
#include "server/http/response.h"
#include "server/metrics/metrics.h"

namespace metrics {
namespace {

// The data files beside the rooms file, with their labels.
constexpr std::pair<const char*, const char*> kDataFiles[] = {
    {"rooms", ""}, {"accounts", ".contas"}, {"sessions", ".contas.sessoes"}, {"privacy", ".contas.privacidade"},
    {"friends", ".amizades"}};

// Headers are set before writeHeader, and the body follows it.
void text(http::Response& w, int status, const std::string& body) {
  w.headers().set("Content-Type", "text/plain; charset=utf-8");
  w.headers().set("Cache-Control", "no-store");
  w.writeHeader(status);
  w.write(body);
}

}  // namespace

std::string exposition(const Instance& in) {
  std::string out;
  out.reserve(16 * 1024);
  writeCounters(out);
  if (in.rooms) {
    // The callback runs once per scrape, so the four room figures come from the same result.
    const roomCounts s = in.rooms();
    const char* mode = in.mediaServer ? "mode=\"media-server\"" : "mode=\"peer-to-peer\"";
    family(out, "tarvelo_rooms", "gauge", "Rooms (servers) on this instance.");
    sample(out, "tarvelo_rooms", "", static_cast<double>(s.rooms));
    family(out, "tarvelo_open_tabs", "gauge", "Browser tabs with a room open.");
    sample(out, "tarvelo_open_tabs", "", static_cast<double>(s.tabs));
    family(out, "tarvelo_calls", "gauge", "Calls with someone in them, by how their media travels.");
    sample(out, "tarvelo_calls", mode, static_cast<double>(s.calls));
    family(out, "tarvelo_call_tabs", "gauge", "Tabs in a call, by how the media travels.");
    sample(out, "tarvelo_call_tabs", mode, static_cast<double>(s.callMembers));
  }
  if (in.accounts) {
    const accountCounts a = in.accounts();
    family(out, "tarvelo_accounts", "gauge", "Accounts on this instance.");
    sample(out, "tarvelo_accounts", "", static_cast<double>(a.accounts));
    family(out, "tarvelo_hash_slots_in_use", "gauge", "Password hashing slots in use.");
    sample(out, "tarvelo_hash_slots_in_use", "", a.hashSlotsInUse);
    family(out, "tarvelo_hash_slots", "gauge", "Password hashing slots.");
    sample(out, "tarvelo_hash_slots", "", a.hashSlots);
  }
  if (!in.dataPath.empty()) {
    family(out, "tarvelo_data_file_bytes", "gauge", "Size of each data file (absent files are left out).");
    for (const auto& [label, suffix] : kDataFiles) {
      // The error_code overload keeps a missing or unreadable file from throwing; its sample is
      // left out and the loop goes on. Each path is dataPath plus the suffix, so "rooms" is
      // dataPath itself.
      std::error_code ec;
      auto size = std::filesystem::file_size(base::pathFromUTF8(in.dataPath + suffix), ec);
      if (ec) continue;
      sample(out, "tarvelo_data_file_bytes", "file=\"" + std::string(label) + "\"", static_cast<double>(size));
    }
  }
  return out;
}

void healthz(const Instance& in, http::Response& w) {
  if (!in.dataPath.empty()) {
    // A file written and removed beside the data files: the same kind of write a save makes.
    const std::string probe = in.dataPath + ".healthz-" + base::secret();
    base::Status s = base::saveFile(probe, "ok\n");
    std::error_code ec;
    // Removal comes before the result is examined, so a failed save does not leave its probe
    // behind by returning early. Failure to remove is ignored, since the file may not exist.
    std::filesystem::remove(base::pathFromUTF8(probe), ec);
    if (!s.ok()) return text(w, 503, "data folder not writable: " + s.message() + "\n");
  }
  // Reached only when the data folder passed. The flag is zero after a room service request that
  // got no response, and the next answered request sets it back to 1, so the state lasts until
  // then.
  if (in.mediaServer && counters().mediaAnswered.load(std::memory_order_relaxed) == 0) {
    return text(w, 503, "media server did not answer its last request\n");
  }
  text(w, 200, "ok\n");
}

// Both handlers hold their own shared_ptr copy, which keeps the Instance alive as long as the
// router keeps them.
void registerRoutes(http::Router& router, std::shared_ptr<const Instance> instance) {
  router.handle("GET /metrics", [instance](const http::Request&, http::Response& w) {
    w.headers().set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
    w.headers().set("Cache-Control", "no-store");
    w.writeHeader(200);
    w.write(exposition(*instance));
  });
  router.handle("GET /healthz", [instance](const http::Request&, http::Response& w) { healthz(*instance, w); });
}

}  // namespace metrics
