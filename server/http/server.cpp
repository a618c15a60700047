#include "server/http/server.h"

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "base/process.h"
#include "server/http/core.h"
#include "server/http/listener.h"
#include "server/http/program_file.h"
#include "server/http/session.h"

namespace http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Response bodies are allocated on a worker thread and freed on an io thread. With the
// default settings the allocator hands such memory back to the system after every request
// and faults it in again on the next one; keep it instead. Done before any server thread
// starts: glibc stops reading its arena limit once it has made a few arenas.
struct AllocatorTuning {
  AllocatorTuning() {
    static std::once_flag tuned;
    std::call_once(tuned, [] { base::keepFreedMemory(); });
  }
};

}  // namespace

struct Server::Impl {
  Impl(Handler h, ServerOptions o) : core(std::move(h), o), listener(ioc) {}

  AllocatorTuning tuning;  // first: before the worker threads of `core`

  // A connection from the listener: counted, kept for close() and started, or refused.
  void onAccept(tcp::socket socket);
  // Keeps the session for close(); false once closing began (the caller closes it).
  bool add(const std::shared_ptr<Session>& s);
  void closeAll();
  void startAccepting() {
    running = true;
    listener.start([this](tcp::socket socket) { onAccept(std::move(socket)); });
  }

  // Declared before the io context: handlers still queued there when it is destroyed
  // hold sessions, which use these.
  Core core;
  std::mutex mu;  // taken before Core::mu, never after
  bool closed = false;                           // guarded by mu
  std::atomic<bool> running{false};

  asio::io_context ioc;
  Listener listener;
  std::vector<std::thread> ioThreads;
};

void Server::Impl::onAccept(tcp::socket socket) {
  // A connection accepted as the server closes is closed here, before this accept counts
  // as ended: nothing else holds it yet, and close() waits for that end.
  std::shared_ptr<Session> idleVictim;
  if (!core.admit(idleVictim)) {
    // at the connection bound with none idle: refused at once
    boost::system::error_code ignored;
    socket.close(ignored);
    return;
  }
  if (idleVictim) asio::post(idleVictim->executor(), [idleVictim] { idleVictim->closeNow(); });
  auto s = std::make_shared<Session>(std::move(socket), core);
  if (add(s)) asio::dispatch(s->executor(), [s] { s->start(); });
  else s->closeNow();
}

bool Server::Impl::add(const std::shared_ptr<Session>& s) {
  std::lock_guard<std::mutex> lock(mu);
  if (closed) return false;
  std::lock_guard<std::mutex> coreLock(core.mu);
  core.live.insert(s.get());
  return true;
}

void Server::Impl::closeAll() {
  std::vector<std::shared_ptr<Session>> live;
  {
    std::lock_guard<std::mutex> lock(mu);
    closed = true;
    std::lock_guard<std::mutex> coreLock(core.mu);
    for (Session* s : core.live)
      if (auto p = s->weak_from_this().lock()) live.push_back(std::move(p));  // empty: being destroyed
    core.live.clear();
  }
  auto pending = std::make_shared<std::atomic<size_t>>(live.size() + 1);
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  auto finish = [pending, done] {
    if (pending->fetch_sub(1) == 1) done->set_value();
  };
  listener.close(finish);
  for (auto& s : live)
    asio::post(s->executor(), [s, finish] {
      s->closeNow();
      finish();
    });
  if (running.load()) {
    // The io threads carry the closing out; they run only short handlers, so this ends
    // quickly however loaded the machine. The bound only keeps a wedged thread from
    // holding the process forever.
    future.wait_for(std::chrono::seconds(60));
  } else {
    ioc.poll();
  }
}

Server::Server(Handler handler, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(handler), options)) {}

Server::~Server() {
  close();
  for (auto& t : impl_->ioThreads)
    if (t.joinable()) t.join();
  impl_->core.workers.stop();
  impl_->ioc.stop();
}

base::Status Server::listen(const std::string& address) { return impl_->listener.listen(address); }

std::string Server::address() const { return impl_->listener.address(); }

base::Status Server::serve() {
  if (!impl_->listener.listening()) return base::Status::Error("serve: not listening");
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    if (impl_->closed) return base::Status::OK();
  }
  impl_->startAccepting();
  for (int i = 1; i < impl_->core.options.ioThreads; i++)
    impl_->ioThreads.emplace_back([this] { program_file::runIo(impl_->ioc); });
  program_file::runIo(impl_->ioc);
  return base::Status::OK();
}

void Server::serveInBackground() {
  if (!impl_->listener.listening()) return;
  impl_->startAccepting();
  int n = impl_->core.options.ioThreads < 1 ? 1 : impl_->core.options.ioThreads;
  for (int i = 0; i < n; i++) impl_->ioThreads.emplace_back([this] { program_file::runIo(impl_->ioc); });
}

void Server::close() {
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    if (impl_->closed) return;
  }
  impl_->closeAll();
  impl_->ioc.stop();
}

}  // namespace http
