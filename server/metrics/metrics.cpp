/*
 * Counts requests, latencies and failures in one process-wide set of atomics and writes them in
 * the Prometheus text format. Request threads call countRequest, which picks the route from the
 * path and updates that route's status table and histogram; a thread-local mark set by markPoll
 * also sends the timing to the poll histogram. writeCounters reads the same atomics without
 * locking, so a scrape taken under load is not one single instant.
 */
#include "server/metrics/metrics.h"

#include <charconv>
#include <cmath>
#include <utility>

#include "base/process.h"

namespace metrics {
namespace {

// The position is the Route value: routeOf casts an index to the enum and routeName casts back, so
// the order must match it. "web" has to stay last, being the fallback that routeOf's loop leaves
// out.
constexpr std::array<std::string_view, kRoutes> kRouteNames = {
    "api", "bots", "social", "chat", "chat-events", "call-roster", "account", "privacy", "profile", "art", "rtc.json", "web"};

// The bucket bounds in nanoseconds, compared with each observation.
constexpr std::array<int64_t, kLatencyBounds.size()> boundNanos() {
  std::array<int64_t, kLatencyBounds.size()> out{};
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<int64_t>(kLatencyBounds[i] * 1e9);
  return out;
}
constexpr auto kBoundNanos = boundNanos();

// Per thread, so markPoll and the countRequest that consumes the mark must run on the same thread.
thread_local bool pollMark = false;

// Infinity is written by hand because to_chars would give "inf". Below 2^53 a whole double
// converts to int64_t exactly; larger ones take the general form.
void number(std::string& out, double v) {
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  char buf[32];
  // Whole numbers (counts, bytes) as integers; others as short as they read back, without
  // an exponent where a plain decimal is as short ("0.0005", not "5e-04").
  auto r = std::abs(v) < 9007199254740992.0 && v == std::floor(v)
               ? std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(v))
               : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general);
  out.append(buf, r.ptr);
}

void number(std::string& out, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Writes everything up to the value, including the space; the caller adds the number and the
// newline. Labels arrive already formatted and quoted.
void open(std::string& out, std::string_view name, std::string_view suffix, std::string_view labels) {
  out += name;
  out += suffix;
  if (!labels.empty()) {
    out += '{';
    out += labels;
    out += '}';
  }
  out += ' ';
}

}  // namespace

void Histogram::observe(std::chrono::nanoseconds took) {
  const int64_t n = took.count() < 0 ? 0 : took.count();
  size_t i = 0;
  while (i < kBoundNanos.size() && n > kBoundNanos[i]) ++i;
  // Index i is the first bound not below n, so a value equal to a bound belongs to that bucket.
  // Past the last bound, i is the extra overflow bucket. Each bucket holds its own count only;
  // write adds them up.
  buckets_[i].fetch_add(1, std::memory_order_relaxed);
  sumNanos_.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
}

uint64_t Histogram::count() const {
  uint64_t total = 0;
  for (const auto& b : buckets_) total += b.load(std::memory_order_relaxed);
  return total;
}

void Histogram::write(std::string& out, std::string_view name, std::string_view labels, bool skipEmpty) const {
  std::array<uint64_t, kLatencyBounds.size() + 1> counts;
  uint64_t total = 0;
  // The buckets are copied once, and everything but the sum is derived from the copy. That keeps
  // _count equal to the +Inf bucket while other threads go on observing. Bucket counts 2, 3, 1
  // come out as 2, 5, 6, with _count 6.
  for (size_t i = 0; i < counts.size(); ++i) total += counts[i] = buckets_[i].load(std::memory_order_relaxed);
  if (skipEmpty && total == 0) return;
  const std::string prefix = labels.empty() ? std::string() : std::string(labels) + ",";
  uint64_t cumulative = 0;
  for (size_t i = 0; i < counts.size(); ++i) {
    cumulative += counts[i];
    std::string le = prefix + "le=\"";
    if (i < kLatencyBounds.size()) number(le, kLatencyBounds[i]);
    else le += "+Inf";
    le += '"';
    open(out, name, "_bucket", le);
    number(out, cumulative);
    out += '\n';
  }
  open(out, name, "_sum", labels);
  number(out, static_cast<double>(sumNanos_.load(std::memory_order_relaxed)) / 1e9);
  out += '\n';
  open(out, name, "_count", labels);
  number(out, cumulative);
  out += '\n';
}

// Only the first path segment decides, and it must match in full: "/api/x" is api, while "/" and
// "/apix" are web.
Route routeOf(std::string_view path) {
  if (path.empty() || path[0] != '/') return Route::web;
  std::string_view first = path.substr(1);
  if (size_t slash = first.find('/'); slash != std::string_view::npos) first = first.substr(0, slash);
  for (size_t i = 0; i < kRouteNames.size() - 1; ++i) {
    if (first == kRouteNames[i]) return static_cast<Route>(i);
  }
  return Route::web;
}

std::string_view routeName(Route r) { return kRouteNames[static_cast<size_t>(r)]; }

Counters& counters() {
  static Counters c;
  return c;
}

void markPoll() { pollMark = true; }

// Reading clears the mark, so the thread's next request is not taken for a poll.
bool takePollMark() { return std::exchange(pollMark, false); }

void countRequest(std::string_view path, int status, std::chrono::nanoseconds took) {
  Counters& c = counters();
  const size_t route = static_cast<size_t>(routeOf(path));
  // Statuses 100 to 599 map to slots 0 to 499, so 404 lands in 304. Anything outside shares the
  // last slot and is reported as 599, which keeps the index within the table.
  const size_t code = status < 100 || status > 599 ? 499 : static_cast<size_t>(status - 100);
  c.requests[route][code].fetch_add(1, std::memory_order_relaxed);
  c.duration[route].observe(took);
  if (takePollMark()) c.poll.observe(took);
}

bool loopbackAddress(std::string_view address) {
  // The last colon separates the port, which leaves the colons of "[::1]" in the host. An address
  // without a colon is refused.
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view host = address.substr(0, colon);
  if (host == "localhost" || host == "[::1]") return true;
  // 127.0.0.0/8, written as four decimal numbers up to 255
  if (host.substr(0, 4) != "127.") return false;
  int parts = 0;
  size_t at = 0;
  // The bound includes host.size() so that an empty part after a trailing dot is seen and refused:
  // "127.0.0." fails on its fourth part.
  while (at <= host.size()) {
    size_t end = host.find('.', at);
    if (end == std::string_view::npos) end = host.size();
    std::string_view part = host.substr(at, end - at);
    unsigned value = 0;
    auto r = std::from_chars(part.data(), part.data() + part.size(), value);
    // Comparing r.ptr with the end rejects digits followed by other characters, such as "1x".
    if (part.empty() || part.size() > 3 || r.ec != std::errc() || r.ptr != part.data() + part.size() || value > 255)
      return false;
    ++parts;
    at = end + 1;
  }
  return parts == 4;
}

// Call this once before the samples of a family, as the format expects its header lines first.
void family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

void sample(std::string& out, std::string_view name, std::string_view labels, double value) {
  open(out, name, "", labels);
  number(out, value);
  out += '\n';
}

void writeCounters(std::string& out) {
  const Counters& c = counters();
  family(out, "tarvelo_http_requests_total", "counter", "HTTP requests answered, by route and status.");
  for (size_t r = 0; r < kRoutes; ++r) {
    for (size_t s = 0; s < c.requests[r].size(); ++s) {
      uint64_t n = c.requests[r][s].load(std::memory_order_relaxed);
      // Combinations that never occurred are left out, otherwise each route would print 500 lines.
      if (n == 0) continue;
      std::string labels = "route=\"" + std::string(kRouteNames[r]) + "\",status=\"" + std::to_string(s + 100) + "\"";
      open(out, "tarvelo_http_requests_total", "", labels);
      // Uses the integer overload rather than sample, whose double would round counts above 2^53.
      number(out, n);
      out += '\n';
    }
  }
  family(out, "tarvelo_http_request_duration_seconds", "histogram",
         "Time the handler took to answer a complete request, by route.");
  for (size_t r = 0; r < kRoutes; ++r) {
    c.duration[r].write(out, "tarvelo_http_request_duration_seconds",
                        "route=\"" + std::string(kRouteNames[r]) + "\"", true);
  }
  family(out, "tarvelo_poll_duration_seconds", "histogram", "Poll answers (the /api action poll) and the time the handler took.");
  c.poll.write(out, "tarvelo_poll_duration_seconds", "");
  family(out, "tarvelo_data_save_duration_seconds", "histogram", "Writes of the rooms file.");
  c.save.write(out, "tarvelo_data_save_duration_seconds", "");
  family(out, "tarvelo_data_save_failures_total", "counter", "Writes of the rooms file that failed.");
  sample(out, "tarvelo_data_save_failures_total", "", static_cast<double>(c.saveFailures.load()));
  family(out, "tarvelo_hash_attempts_refused_total", "counter",
         "Password hashing attempts refused: over the attempt limits, or every slot busy.");
  sample(out, "tarvelo_hash_attempts_refused_total", "reason=\"limit\"", static_cast<double>(c.hashRefusedLimit.load()));
  sample(out, "tarvelo_hash_attempts_refused_total", "reason=\"busy\"", static_cast<double>(c.hashRefusedBusy.load()));
  family(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
  sample(out, "process_resident_memory_bytes", "", static_cast<double>(base::residentMemoryBytes()));
  family(out, "process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.");
  sample(out, "process_cpu_seconds_total", "", base::cpuSeconds());
}

}  // namespace metrics
