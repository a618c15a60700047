#pragma once
// Counters for the operator's metrics listener (--metrics): plain atomics updated with
// relaxed order on the request paths, read only when /metrics is scraped. No locks.
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace metrics {

// What the rooms service holds.
struct roomCounts {
  size_t rooms = 0;
  size_t tabs = 0;         // tabs with a room open
  size_t calls = 0;        // calls with at least one tab in them
  size_t callMembers = 0;  // tabs in a call
};

// What the account store holds.
struct accountCounts {
  size_t accounts = 0;
  int hashSlotsInUse = 0;
  int hashSlots = 0;
};

// Upper bounds (seconds) of every latency histogram's buckets; +Inf is implicit.
inline constexpr std::array<double, 14> kLatencyBounds = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                          0.1,    0.25,  0.5,    1,     2.5,   5,     10};

class Histogram {
 public:
  void observe(std::chrono::nanoseconds took);
  // Appends the _bucket, _sum and _count lines of `name`; `labels` ("a=\"b\"" or "") go
  // before le. Nothing when nothing was observed and `skipEmpty`.
  void write(std::string& out, std::string_view name, std::string_view labels, bool skipEmpty = false) const;
  uint64_t count() const;

 private:
  std::array<std::atomic<uint64_t>, kLatencyBounds.size() + 1> buckets_{};  // not cumulative
  std::atomic<uint64_t> sumNanos_{0};
};

// Route labels: the first path segment of each route of the table, and "web" for the
// web client and every path no route names.
enum class Route : uint8_t { api, bots, social, chat, chatEvents, callRoster, account, privacy, profile, art, rtc, web };
inline constexpr size_t kRoutes = 12;
Route routeOf(std::string_view path);
std::string_view routeName(Route r);

struct Counters {
  // HTTP answers by route and status (100..599; others count as 599).
  std::array<std::array<std::atomic<uint64_t>, 500>, kRoutes> requests{};
  std::array<Histogram, kRoutes> duration;
  Histogram poll;  // /api answers of the action "poll", from request to answer
  Histogram save;  // writes of the rooms file
  std::atomic<uint64_t> saveFailures{0};
  std::atomic<uint64_t> hashRefusedLimit{0};  // over an e-mail's, a client's or the window's attempts
  std::atomic<uint64_t> hashRefusedBusy{0};   // every hashing slot taken
  // The media server's last answer to a room service request: -1 none yet, 0 none came, 1 answered.
  std::atomic<int> mediaAnswered{-1};
};

// The process's counters.
Counters& counters();

// Marks the request that the current thread is handling as a poll (the /api dispatcher
// calls it); the request wrapper takes the mark when the handler returns.
void markPoll();
bool takePollMark();

// Times one write of the rooms file.
template <typename Save>
auto timedSave(Save&& save) {
  const auto start = std::chrono::steady_clock::now();
  auto status = save();
  counters().save.observe(std::chrono::steady_clock::now() - start);
  if (!status.ok()) counters().saveFailures.fetch_add(1, std::memory_order_relaxed);
  return status;
}

// Counts one answered request.
void countRequest(std::string_view path, int status, std::chrono::nanoseconds took);

// Whether "host:port" names a loopback address (127.0.0.0/8, [::1] or localhost).
bool loopbackAddress(std::string_view address);

// A metric family's "# HELP" and "# TYPE" lines.
void family(std::string& out, std::string_view name, std::string_view type, std::string_view help);
// One sample line: name{labels} value.
void sample(std::string& out, std::string_view name, std::string_view labels, double value);

// The request, poll, save, hashing and process families, in the text format.
void writeCounters(std::string& out);

}  // namespace metrics
