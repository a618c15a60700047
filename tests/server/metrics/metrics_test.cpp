/*
 * Checks the metrics text, the counters behind it and the health check. Most tests write the
 * exposition into a string and pick single samples out of it with valueOf. Request and poll
 * counters belong to the whole process, so they are compared before and after an action instead of
 * against fixed totals. The instance test builds real stores in a temporary folder and then calls
 * the two HTTP routes through a router, without a socket.
 */
#include "server/metrics/metrics.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/status.h"
#include "server/accounts/account_store.h"
#include "server/http/router.h"
#include "server/metrics/instance.h"
#include "server/rooms/service.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

// The value of the sample line that starts with `prefix` (name and labels), or -1.
double valueOf(const std::string& text, const std::string& prefix) {
  size_t at = 0;
  // The space added to the prefix makes the match end at the full name and labels, so a longer
  // name does not count. A hit in the middle of a line is skipped, and -1 keeps a missing sample
  // apart from one that is zero.
  while ((at = text.find(prefix + " ", at)) != std::string::npos) {
    if (at == 0 || text[at - 1] == '\n') return std::stod(text.substr(at + prefix.size() + 1));
    at += prefix.size();
  }
  return -1;
}

TEST(Metrics, HistogramBucketsAreCumulativeWithTheirBounds) {
  metrics::Histogram h;
  // Upper bounds are inclusive, and a bucket also counts the smaller ones. 0 and 500 µs fall
  // within 0.0005 (2), 501 µs joins at 0.001 (3), both 3 ms values at 0.005 (5), and 20 s appears
  // under +Inf alone (6). The sum is 0.0005 + 0.000501 + 0.003 + 0.003 + 20 = 20.007001.
  for (std::chrono::nanoseconds d : {0ns, 500000ns, 501000ns, 3000000ns, 3000000ns, 20000000000ns}) h.observe(d);
  std::string out;
  h.write(out, "x_seconds", "route=\"api\"");
  const std::pair<const char*, double> want[] = {
      {"x_seconds_bucket{route=\"api\",le=\"0.0005\"}", 2}, {"x_seconds_bucket{route=\"api\",le=\"0.001\"}", 3},
      {"x_seconds_bucket{route=\"api\",le=\"0.0025\"}", 3}, {"x_seconds_bucket{route=\"api\",le=\"0.005\"}", 5},
      {"x_seconds_bucket{route=\"api\",le=\"10\"}", 5},     {"x_seconds_bucket{route=\"api\",le=\"+Inf\"}", 6},
      {"x_seconds_count{route=\"api\"}", 6},                {"x_seconds_sum{route=\"api\"}", 20.007001},
  };
  for (const auto& [line, value] : want) EXPECT_DOUBLE_EQ(valueOf(out, line), value) << line << "\n" << out;
  // Every bound appears once, in order, and nothing else is written.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), static_cast<long>(metrics::kLatencyBounds.size() + 3));

  metrics::Histogram empty;
  std::string none;
  // The last argument suppresses a histogram without observations. By default it is written with
  // zeros, so the series exists before the first event.
  empty.write(none, "y", "", true);
  EXPECT_EQ(none, "");
  // With no labels of its own, the count line has no braces and the bucket lines carry le alone.
  empty.write(none, "y", "");
  EXPECT_DOUBLE_EQ(valueOf(none, "y_bucket{le=\"+Inf\"}"), 0);
  EXPECT_DOUBLE_EQ(valueOf(none, "y_count"), 0);
}

// The whole first segment must match, so "/apis" is not "api" and "/chat-events" is not "chat".
// Unknown paths, and text without a leading slash, fall back to "web", which keeps arbitrary
// request paths from creating new label values.
TEST(Metrics, RoutesAreTheTablesFirstSegments) {
  const std::pair<const char*, const char*> cases[] = {
      {"/api", "api"},           {"/api/", "api"},          {"/bots/messages", "bots"},
      {"/social", "social"},     {"/chat", "chat"},         {"/chat-events", "chat-events"},
      {"/call-roster", "call-roster"}, {"/account", "account"}, {"/privacy/notice", "privacy"},
      {"/profile/abc", "profile"}, {"/art/server/a/1/icon", "art"}, {"/rtc.json", "rtc.json"},
      {"/", "web"},              {"/assets/1/app.js", "web"}, {"/apis", "web"},
      {"/web", "web"},           {"", "web"},               {"api", "web"},
  };
  for (auto [path, route] : cases) EXPECT_EQ(metrics::routeName(metrics::routeOf(path)), route) << path;
}

TEST(Metrics, OnlyLoopbackAddressesAreLocal) {
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1:9744", true},  {"127.1.2.3:0", true},      {"[::1]:9744", true},
      {"localhost:9744", true},  {"0.0.0.0:9744", false},    {":9744", false},
      {"[::]:9744", false},      {"198.51.100.1:9744", false}, {"127.0.0.1", false},
      {"127.0.0:9744", false},   {"127.0.0.256:9744", false}, {"127.0.0.1.5:9744", false},
      {"127..0.1:9744", false},  {"127.0.0.1x:9744", false},  {"localhost.example:9744", false},
  };
  for (auto [address, local] : cases) EXPECT_EQ(metrics::loopbackAddress(address), local) << address;
}

TEST(Metrics, RequestsAndPollsAreCountedByRouteAndStatus) {
  std::string before;
  metrics::writeCounters(before);
  // A status not counted yet has no line, and valueOf then returns -1; max turns that into the 0
  // the comparison below needs.
  const double api200 = std::max(0.0, valueOf(before, "tarvelo_http_requests_total{route=\"api\",status=\"200\"}"));
  // Taken without max, because the poll histogram must be written even when empty: a missing line
  // would read as -1 and break the + 1 check.
  const double polls = valueOf(before, "tarvelo_poll_duration_seconds_count");
  metrics::countRequest("/api", 200, 2ms);
  // The mark belongs to the next counted request. The 3 ms call uses it up, so neither the 2 ms
  // call before it nor the 404 after it counts as a poll.
  metrics::markPoll();
  metrics::countRequest("/api", 200, 3ms);
  metrics::countRequest("/nowhere", 404, 1us);
  std::string after;
  metrics::writeCounters(after);
  EXPECT_EQ(valueOf(after, "tarvelo_http_requests_total{route=\"api\",status=\"200\"}"), api200 + 2);
  // At least 1 rather than an exact number, since earlier requests in the same process may have
  // been counted here.
  EXPECT_GE(valueOf(after, "tarvelo_http_requests_total{route=\"web\",status=\"404\"}"), 1);
  // The mark counts one poll, and is taken by that request only.
  EXPECT_EQ(valueOf(after, "tarvelo_poll_duration_seconds_count"), polls + 1);
  EXPECT_FALSE(metrics::takePollMark());
  for (const char* family : {"process_resident_memory_bytes", "process_cpu_seconds_total"}) {
    EXPECT_GT(valueOf(after, family), 0) << family;
  }
}

// One room with three tabs: t1 and t2 share the call Geral and t3 is in none, which gives 3 open
// tabs, 1 call and 2 call tabs.
TEST(Metrics, InstanceShowsTheStoresAndTheDataFiles) {
  support::TempDir dir;
  const std::string data = dir.file("servidores.json");
  std::shared_ptr<accounts::accountStore> store;
  ASSERT_TRUE(accounts::accountStore::loadAccounts(data + ".contas", false, store).ok());
  rooms::Rooms rooms;
  rooms["sala"].Name = "Sala";
  auto service = std::make_shared<rooms::Service>(std::move(rooms), data, nullptr, store, nullptr, base::systemClock());
  {
    // The service's mutex is held while the room map is saved and edited directly. The block
    // releases it before the exposition calls stats().
    base::MutexLock l(service->mutex());
    ASSERT_TRUE(service->save().ok());
    service->rooms()["sala"].Members["t1"].Call = "Geral";
    service->rooms()["sala"].Members["t2"].Call = "Geral";
    // Naming the key is enough: operator[] creates the tab with default values, so it has no call.
    service->rooms()["sala"].Members["t3"];
  }
  // The callbacks capture the shared pointers by value and run at each exposition, so later
  // changes to the stores show up without building a new Instance.
  metrics::Instance in{[service] { return service->stats(); },
                       [store] {
                         return metrics::accountCounts{store->accountCount(), store->hashSlotsInUse(),
                                                       accounts::kHashSlots};
                       },
                       data, false};
  std::string text = metrics::exposition(in);
  EXPECT_EQ(valueOf(text, "tarvelo_rooms"), 1) << text;
  EXPECT_EQ(valueOf(text, "tarvelo_open_tabs"), 3);
  EXPECT_EQ(valueOf(text, "tarvelo_calls{mode=\"peer-to-peer\"}"), 1);
  EXPECT_EQ(valueOf(text, "tarvelo_call_tabs{mode=\"peer-to-peer\"}"), 2);
  EXPECT_EQ(valueOf(text, "tarvelo_accounts"), 0);
  EXPECT_EQ(valueOf(text, "tarvelo_hash_slots_in_use"), 0);
  EXPECT_GT(valueOf(text, "tarvelo_data_file_bytes{file=\"rooms\"}"), 10);
  EXPECT_EQ(valueOf(text, "tarvelo_data_file_bytes{file=\"friends\"}"), -1);  // never written
  EXPECT_GE(valueOf(text, "tarvelo_data_save_duration_seconds_count"), 1);
  // Slots in use, and attempts refused because every slot is busy or the limits are spent.
  const std::string before = metrics::exposition(in);
  // Takes every slot so that the next attempt is refused. That one refusal is what raises the busy
  // counter by 1.
  for (int i = 0; i < accounts::kHashSlots; ++i) ASSERT_TRUE(store->tryTakeHashSlot());
  EXPECT_FALSE(store->tryTakeHashSlot());
  // The loop ends at the first refusal, so the limit counter rises by exactly 1 however many
  // attempts the limits allow. The bound of 1000 keeps it finite if no limit applies.
  int allowed = 0;
  while (allowed < 1000 && store->allowHash("ana@exemplo.com", "192.0.2.7:5000")) ++allowed;
  const std::string busy = metrics::exposition(in);
  EXPECT_EQ(valueOf(busy, "tarvelo_hash_slots_in_use"), accounts::kHashSlots);
  EXPECT_EQ(valueOf(busy, "tarvelo_hash_attempts_refused_total{reason=\"busy\"}"),
            valueOf(before, "tarvelo_hash_attempts_refused_total{reason=\"busy\"}") + 1);
  EXPECT_EQ(valueOf(busy, "tarvelo_hash_attempts_refused_total{reason=\"limit\"}"),
            valueOf(before, "tarvelo_hash_attempts_refused_total{reason=\"limit\"}") + 1)
      << allowed << " attempts allowed";
  // Gives back as many slots as were taken, which brings the gauge to 0.
  for (int i = 0; i < accounts::kHashSlots; ++i) store->giveHashSlot();
  EXPECT_EQ(valueOf(metrics::exposition(in), "tarvelo_hash_slots_in_use"), 0);

  http::Router router;
  // The routes get their own copy of in, so changing its path further down does not affect this
  // router.
  metrics::registerRoutes(router, std::make_shared<metrics::Instance>(in));
  auto get = [&](const char* path) {
    http::Request req;
    req.method = "GET";
    req.setTarget(path);
    http::Response w;
    router.serve(req, w);
    return w;
  };
  http::Response ok = get("/healthz");
  EXPECT_EQ(ok.status(), 200);
  EXPECT_EQ(ok.body(), "ok\n");
  EXPECT_EQ(get("/metrics").sentHeaders().get("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  // A data folder that is gone: the probe write fails and so does the health check.
  in.dataPath = dir.file("sumiu/servidores.json");
  http::Router gone;
  metrics::registerRoutes(gone, std::make_shared<metrics::Instance>(in));
  http::Request req;
  req.method = "GET";
  req.setTarget("/healthz");
  http::Response w;
  gone.serve(req, w);
  EXPECT_EQ(w.status(), 503);
  // Only the beginning is compared; whatever text follows the message is left open.
  EXPECT_EQ(w.body().rfind("data folder not writable", 0), 0u) << w.body();
  // A media server whose last request got no answer.
  metrics::Instance media{{}, {}, "", true};
  http::Response m;
  // This flag is shared by the whole process. 0 means the last request went unanswered and gives
  // 503; setting it to 1 brings back 200, and it is left at that value.
  metrics::counters().mediaAnswered = 0;
  metrics::healthz(media, m);
  EXPECT_EQ(m.status(), 503);
  metrics::counters().mediaAnswered = 1;
  http::Response m2;
  metrics::healthz(media, m2);
  EXPECT_EQ(m2.status(), 200);
}

}  // namespace
