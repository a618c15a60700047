#pragma once
// What the sessions of one server share: the handler, the options, the worker pool, and
// the counts that bound open connections, unfinished request heads and bodies in flight.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_set>
#include <utility>

#include "server/http/server.h"
#include "server/http/worker_pool.h"

namespace http {

class Session;

struct Core {
  Core(Handler h, ServerOptions o);

  // Counts `bytes` of body as held; false when they would pass the in-flight limit.
  bool reserveBody(size_t bytes);
  void releaseBody(size_t bytes) { bodyBytes.fetch_sub(bytes); }

  // Counts a new connection; false when it must be refused. At the bound the connection
  // idle longest is dropped for it (`idleVictim`, to be closed by the caller).
  bool admit(std::shared_ptr<Session>& idleVictim);
  // A session leaves every count (its destructor).
  void forget(Session* s);
  // Idle between requests from now / no longer; false when the session was dropped.
  void enterIdle(Session* s);
  bool leaveIdle(Session* s);
  // The session's unfinished head holds `bytes` now; past the budget the largest heads are
  // dropped. False when `s` itself was dropped.
  bool chargeHead(Session* s, size_t bytes);
  // The head is complete; false when the session was dropped before.
  bool releaseHead(Session* s);

  Handler handler;
  ServerOptions options;
  WorkerPool workers;
  std::atomic<size_t> bodyBytes{0};  // request body bytes held now, over all connections

  const size_t maxConnections;
  std::mutex mu;  // guards what follows and the sessions' fields marked "guarded by Core::mu"
  std::set<std::pair<size_t, Session*>> heads;  // unfinished heads by bytes held
  size_t headBytes = 0;
  std::unordered_set<Session*> live;  // every session kept for close(), until its destructor
  std::map<uint64_t, Session*> idle;  // idle connections, oldest first
  uint64_t idleSeq = 0;
  size_t connections = 0;
  std::chrono::steady_clock::time_point lastBoundLog{};  // the bound's log line, at most once a minute
  // Memory held for connections and heads, estimated, and its highest point since the
  // allocator last gave freed memory back.
  size_t highWater = 0;
  bool trimming = false;
  // After a flood of connections or heads has ended, gives the freed memory back (on a
  // worker: the walk over the heap takes milliseconds). Under mu.
  void trimAfterFloodLocked();
  // A session with its buffers about 8 KB; a head's buffer up to twice its bytes.
  size_t heldLocked() const { return 2 * headBytes + connections * 8 * 1024; }
};

}  // namespace http
