#pragma once
// The metrics listener's routes: GET /metrics (the Prometheus text format) and GET /healthz.
#include <functional>
#include <memory>
#include <string>

#include "server/http/router.h"
#include "server/metrics/metrics.h"

namespace metrics {

// The stores are read through these; an empty one leaves its families out.
struct Instance {
  std::function<roomCounts()> rooms;
  std::function<accountCounts()> accounts;
  std::string dataPath;      // the rooms file; empty when nothing is written
  bool mediaServer = false;  // calls go through a media server
};

// Every family: the counters of metrics.h, then what the stores hold and the data files' sizes.
std::string exposition(const Instance& instance);

// 200 "ok" when the data folder takes a new file (or there is none) and, with a media server,
// its last room service request was answered; else 503 with the reason, one line.
void healthz(const Instance& instance, http::Response& w);

// Registers GET /metrics and GET /healthz.
void registerRoutes(http::Router& router, std::shared_ptr<const Instance> instance);

}  // namespace metrics
