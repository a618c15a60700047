/*
 * Keeps the counts that one server's sessions share and enforces the limits on connections,
 * unfinished heads and body bytes. Body bytes are an atomic; the rest is guarded by mu. Under
 * pressure admit() drops the session idle longest and chargeHead() those with the largest heads.
 * Here they are only marked and unlisted; closing is left to admit()'s caller or to the session's
 * own executor.
 */
#include "server/http/core.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include <boost/asio/post.hpp>

#include "base/process.h"
#include "server/http/session.h"

namespace http {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// The connection bound: the given one, or the descriptor limit less the reserve.
size_t connectionBound(const ServerOptions& o) {
  if (o.maxConnections > 0) return o.maxConnections;
  size_t limit = base::descriptorLimit();
  // With a reserve of 100, a limit of 1024 gives 924, but 150 is not above 200 and gives its half,
  // 75.
  return limit > 2 * o.connectionReserve ? limit - o.connectionReserve : std::max<size_t>(limit / 2, 1);
}

}  // namespace

Core::Core(Handler h, ServerOptions o)
    : handler(std::move(h)), options(o), workers(o.workerThreads, o.maxWorkerThreads), maxConnections(connectionBound(o)) {}

bool Core::reserveBody(size_t bytes) {
  size_t held = bodyBytes.load();
  do {
    // Subtracts instead of adding, so a huge `bytes` cannot overflow: with a limit of 100 and 80
    // held, 30 exceeds the 20 left. A failed exchange reloads `held` and the test runs again.
    if (bytes > options.maxBodyBytesInFlight - std::min(held, options.maxBodyBytesInFlight)) return false;
  } while (!bodyBytes.compare_exchange_weak(held, held + bytes));
  return true;
}

bool Core::admit(std::shared_ptr<Session>& idleVictim) {
  std::lock_guard<std::mutex> lock(mu);
  if (connections >= maxConnections && !idle.empty()) {
    Session* s = idle.begin()->second;
    idle.erase(idle.begin());
    s->idleKey_ = 0;
    s->dropped_ = true;
    if (s->counted_) {
      // Cleared so that forget() does not count the same connection out twice.
      s->counted_ = false;
      connections--;
    }
    idleVictim = s->weak_from_this().lock();  // empty when it is being destroyed already
  }
  if (connections >= maxConnections) {
    auto now = Clock::now();
    if (now - lastBoundLog >= std::chrono::minutes(1)) {
      lastBoundLog = now;
      std::fprintf(stderr, "http: %zu conexões abertas, o limite: novas conexões são recusadas\n", connections);
    }
    return false;
  }
  connections++;
  return true;
}

void Core::forget(Session* s) {
  std::lock_guard<std::mutex> lock(mu);
  live.erase(s);
  if (s->counted_) connections--;
  if (s->idleKey_ != 0) idle.erase(s->idleKey_);
  if (s->headCharge_ != 0) {
    heads.erase({s->headCharge_, s});
    headBytes -= s->headCharge_;
  }
  trimAfterFloodLocked();
}

void Core::trimAfterFloodLocked() {
  // Worth it once half of what was held, and at least 8 MB, is gone: so the memory goes
  // back as a flood ends, not at every dip of a steady load.
  size_t held = heldLocked();
  highWater = std::max(highWater, held);
  // From a peak of 20 MB, 9 MB held triggers a trim, while 12 MB does not, being over half.
  if (trimming || highWater - held < (8 << 20) || held > highWater / 2) return;
  trimming = true;
  highWater = held;
  workers.submit([this] {
    base::releaseFreedMemory();
    std::lock_guard<std::mutex> lock(mu);
    trimming = false;
    trimAfterFloodLocked();  // what closed while this ran
  });
}

void Core::enterIdle(Session* s) {
  std::lock_guard<std::mutex> lock(mu);
  // A dropped session must not be listed again, or admit() could pick it twice.
  if (s->dropped_) return;
  s->idleKey_ = ++idleSeq;
  idle.emplace(s->idleKey_, s);
}

bool Core::leaveIdle(Session* s) {
  std::lock_guard<std::mutex> lock(mu);
  if (s->idleKey_ != 0) idle.erase(s->idleKey_);
  s->idleKey_ = 0;
  return !s->dropped_;
}

bool Core::chargeHead(Session* s, size_t bytes) {
  // Outlives the locked block: letting go of a last reference runs the session's destructor, whose
  // forget() takes mu.
  std::vector<std::shared_ptr<Session>> victims;
  bool self = true;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (s->dropped_) return false;
    // The set is ordered by bytes, so the old entry has to go before the charge changes.
    if (s->headCharge_ != 0) {
      heads.erase({s->headCharge_, s});
      headBytes -= s->headCharge_;
    }
    s->headCharge_ = bytes;
    if (bytes != 0) {
      heads.emplace(bytes, s);
      headBytes += bytes;
    }
    highWater = std::max(highWater, heldLocked());
    while (headBytes > options.maxHeaderBytesInFlight && !heads.empty()) {
      auto largest = std::prev(heads.end());
      Session* v = largest->second;
      headBytes -= largest->first;
      heads.erase(largest);
      // Already subtracted; zero keeps forget() and releaseHead() from doing it again.
      v->headCharge_ = 0;
      v->dropped_ = true;
      if (v == s) self = false;
      else if (auto p = v->weak_from_this().lock()) victims.push_back(std::move(p));
    }
  }
  for (auto& v : victims) asio::post(v->executor(), [v] { v->onDropped(); });
  return self;
}

bool Core::releaseHead(Session* s) {
  std::lock_guard<std::mutex> lock(mu);
  if (s->headCharge_ != 0) {
    heads.erase({s->headCharge_, s});
    headBytes -= s->headCharge_;
    s->headCharge_ = 0;
  }
  return !s->dropped_;
}

}  // namespace http
