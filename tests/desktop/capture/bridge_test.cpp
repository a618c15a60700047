/*
 * Drives the native capture bridge from a page's JSON commands to its JSON replies, with a fake
 * host and a fake engine in place of the desktop. A command enters through receive(); a start
 * allocates a shared buffer, hands it to the page and runs the engine on a capture thread. The
 * engine's frames and its end reach the page only when the test calls dispatch(), so the tests
 * pump it. The page must list targets before it starts one, and must acknowledge a frame before
 * the engine writes the next. The fixture ties these together and ends a running capture before
 * the fakes are destroyed.
 */
#include "desktop/capture/bridge.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace desktop {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

const std::string kOrigin = "https://example.test/";
const std::string kToken = "CAPTURETOKENCAPTURETOKEN23";

class fakeBuffer : public sharedBuffer {
 public:
  explicit fakeBuffer(size_t n) : bytes(n) {}
  size_t size() const override { return bytes.size(); }
  std::vector<uint8_t> bytes;
};

// Records what the bridge asks of its host and fails on demand through createCode, deliverCode,
// noMemory and notifyWorks. Only the notification count is locked, so the other fields must not be
// changed while another thread may be using them.
class fakeHost : public bridgeHost {
 public:
  std::string source() override { return page; }
  void postJSON(const std::string& text) override { posted.push_back(json::parse(text).as_object()); }
  std::shared_ptr<sharedBuffer> createBuffer(size_t size, uint32_t& code) override {
    sizes.push_back(size);
    // A nonzero code stands for a failed allocation: no buffer is returned and the code goes back
    // through the reference. The requested size has already been recorded by then.
    if (createCode) {
      code = createCode;
      return nullptr;
    }
    return std::make_shared<fakeBuffer>(size);
  }
  // The downcast holds because createBuffer makes nothing but fakeBuffer objects.
  uint8_t* memory(sharedBuffer& b) override { return noMemory ? nullptr : static_cast<fakeBuffer&>(b).bytes.data(); }
  uint32_t deliver(const std::shared_ptr<sharedBuffer>&, const std::string& extra) override {
    delivered.push_back(extra);
    return deliverCode;
  }
  void release(const std::shared_ptr<sharedBuffer>&) override { released++; }
  bool notify() override {
    std::lock_guard lock(mu);
    // Counted even when notifyWorks is false, so a test can wait for failed notifications too.
    notified++;
    return notifyWorks;
  }
  std::vector<captureTarget> listTargets() override { return targets; }

  int notifications() {
    std::lock_guard lock(mu);
    return notified;
  }

  // The host's letter case and the query differ from kOrigin on purpose; commands from this page
  // must still be accepted.
  std::string page = "https://EXAMPLE.test/?desktop=0.6.24";
  std::vector<json::object> posted;
  std::vector<size_t> sizes;
  std::vector<std::string> delivered;
  uint32_t createCode = 0, deliverCode = 0;
  bool noMemory = false;
  bool notifyWorks = true;
  int released = 0;
  // Two entries, so 0 and 1 are the valid target numbers in a start command and 2 is the first one
  // out of range.
  std::vector<captureTarget> targets{{"Monitor 1", "monitor", 0, 0, 0, 0, 1920, 1080},
                                     {"Editor — notas.txt", "window", 0x400001, 77}};
  std::mutex mu;
  int notified = 0;  // guarded by mu
};

// An engine stand-in: writes one frame per acknowledgement until cancelled or told to fail.
struct fakeEngine {
  // The returned function keeps a pointer to this engine, so the engine must outlive the capture
  // thread. Cancellation, a refused frame and an ended wait for an acknowledgement all return OK;
  // only failWith returns an error.
  captureRunner runner() {
    return [this](const std::shared_ptr<base::Context>& ctx, const captureTarget& t, int height, int fps, uint8_t* out,
                  size_t size, const captureProgress& progress, ackQueue& ack) -> base::Status {
      {
        std::lock_guard lock(mu);
        started.push_back(t.Label + " " + std::to_string(height) + " " + std::to_string(fps) + " " + std::to_string(size));
      }
      for (;;) {
        if (ctx->done()) return base::Status::OK();
        // Checked before the first frame, so an engine told to fail ends without reporting any
        // frame.
        if (failWith) return base::Status::Error(failWith);
        out[0] = 0xAB;
        if (!progress(640, 360)) return base::Status::OK();
        if (held) {
          // Held after the first frame: count what the queue kept meanwhile, then end.
          std::unique_lock lock(mu);
          while (!opened && !ctx->done()) gate.wait_for(lock, 10ms);
          heldAcks = 0;
          while (ack.tryTake()) heldAcks++;
          return base::Status::OK();
        }
        // Waits for the page's acknowledgement, which limits the engine to one unacknowledged
        // frame. A false result ends the run.
        if (!ack.take(*ctx)) return base::Status::OK();
        acks++;
      }
    };
  }
  void open() {
    std::lock_guard lock(mu);
    opened = true;
    gate.notify_all();
  }
  // Set this and failWith before the start command: the capture thread reads them without a lock.
  bool held = false;
  bool opened = false;  // guarded by mu
  // Signalled by open() alone. Cancelling the context does not wake it, which is why the engine
  // waits in 10 ms steps and checks the context between them.
  std::condition_variable gate;
  // Starts at -1 so that a queue found empty (0) differs from a queue that was never drained.
  std::atomic<int> heldAcks{-1};
  std::mutex mu;
  std::vector<std::string> started;
  std::atomic<int> acks{0};
  const char* failWith = nullptr;
};

// Builds the command text by plain concatenation with no escaping, so arguments must already be
// valid inside JSON. extra goes after the id and must bring its own leading comma, as in
// ,"target":0.
std::string command(const std::string& action, const std::string& id, const std::string& extra = "",
                    const std::string& token = kToken) {
  return R"({"token":")" + token + R"(","action":")" + action + R"(","id":")" + id + "\"" + extra + "}";
}

// One bridge wired to its fakes. The bridge is declared last, so it is built after the host and
// engine it uses and destroyed before them.
struct fixture {
  fixture() { bridge = std::make_unique<nativeCaptureBridge>(host, kOrigin, kToken, engine.runner()); }
  // The capture thread uses the fake engine and host; let it end before they go away.
  ~fixture() {
    // Cancelling only asks the capture to end; the bridge stays active until dispatch() handles
    // that end, so pumping has to follow.
    bridge->cancel();
    pumpWhile([this] { return bridge->active(); });
  }
  // Pumps dispatch while `busy` holds; the limit only keeps a broken build from hanging.
  template <typename F>
  void pumpWhile(F busy) {
    auto limit = std::chrono::steady_clock::now() + 20s;
    while (busy() && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(5ms);
      bridge->dispatch();
    }
  }
  // Pumps dispatch until `n` messages were posted.
  void pumpUntil(size_t n) {
    // Counts every message since posted was last cleared, including the reply to a list command.
    // posted is read without a lock, which holds only while messages are posted from the pumping
    // thread.
    pumpWhile([&] { return host.posted.size() < n; });
  }
  fakeHost host;
  fakeEngine engine;
  std::unique_ptr<nativeCaptureBridge> bridge;
};

TEST(Bridge, OnlyForTheDefaultInstance) {
  fakeHost host;
  EXPECT_FALSE(newNativeCaptureBridge(host, "http://127.0.0.1:8744", kOrigin));
  // Lacks only the trailing slash of kOrigin, and that is enough to get no bridge.
  EXPECT_FALSE(newNativeCaptureBridge(host, "https://example.test", kOrigin));
  auto bridge = newNativeCaptureBridge(host, kOrigin, kOrigin);
  ASSERT_TRUE(bridge);
  EXPECT_EQ(bridge->token().size(), 26u);
}

TEST(Bridge, ListAnswersTargetsInOrder) {
  fixture f;
  f.bridge->receive(command("list", "req-1"));
  ASSERT_EQ(f.host.posted.size(), 1u);
  // The page sees just label and kind; an entry's position in the array is the number it later
  // sends as target.
  EXPECT_EQ(json::serialize(f.host.posted[0]),
            R"({"id":"req-1","nativeCapture":true,"targets":[{"label":"Monitor 1","kind":"monitor"},)"
            R"({"label":"Editor — notas.txt","kind":"window"}],"type":"targets"})");
  f.host.targets.clear();
  f.bridge->receive(command("list", "req-2"));
  EXPECT_EQ(f.host.posted.back().at("targets").as_array().size(), 0u);
}

TEST(Bridge, DroppedMessages) {
  fixture f;
  std::string padded = command("list", "x", R"(,"pad":")" + std::string(1024, 'p') + "\"");
  std::string exact = command("list", "x");
  // Pads the command to exactly 1024 bytes. The added key takes 7 bytes besides its p's: the
  // 63-byte command gets 954 of them, and 63 + 7 + 954 = 1024.
  exact.insert(exact.size() - 1, R"(,"p":")" + std::string(1024 - exact.size() - 7, 'p') + "\"");
  ASSERT_EQ(exact.size(), 1024u);
  std::string over = exact;
  // Inserted before the closing quote and brace, so the text stays valid JSON and differs from
  // exact only by being one byte too long.
  over.insert(over.size() - 2, "p");
  ASSERT_EQ(over.size(), 1025u);
  // In order: two texts over the limit, a wrong token, text that is not JSON, a JSON string
  // instead of an object, a token with a letter too many, and a target of the wrong type.
  for (const std::string& text : {padded, over, command("list", "x", "", "OTHERTOKEN"),
                                   std::string("not json " + kToken), std::string("\"" + kToken + "\""),
                                   command("list", "x", "", kToken + "X"), command("list", "x", R"(,"target":"1")")})
    f.bridge->receive(text);
  EXPECT_TRUE(f.host.posted.empty());
  // Same valid command, but the page has another host, then plain http, then no address at all.
  f.host.page = "https://evil.test/";
  f.bridge->receive(command("list", "x"));
  f.host.page = "http://example.test/";
  f.bridge->receive(command("list", "x"));
  f.host.page = "";
  f.bridge->receive(command("list", "x"));
  EXPECT_TRUE(f.host.posted.empty());
  f.host.page = "https://example.test/";
  // The 1024-byte text dropped by nobody's rule: its answer shows that size and page were what
  // stopped the earlier ones.
  f.bridge->receive(exact);
  EXPECT_EQ(f.host.posted.size(), 1u);
  // Keys match without regard to letter case; unknown actions are ignored.
  f.bridge->receive(R"({"TOKEN":")" + kToken + R"(","Action":"list","ID":"c"})");
  EXPECT_EQ(f.host.posted.back().at("id").as_string(), "c");
  f.bridge->receive(command("dance", "x"));
  // Still two: the answers to exact and to the mixed-case command.
  EXPECT_EQ(f.host.posted.size(), 2u);
}

TEST(Bridge, StartChecks) {
  struct row {
    bool listed;
    std::string id, extra, error;
  } rows[] = {
      {false, "cap", R"(,"target":0,"height":720,"fps":30)", "Escolha novamente a fonte da transmissão"},
      {true, "", R"(,"target":0,"height":720,"fps":30)", "Escolha novamente a fonte da transmissão"},
      {true, std::string(71, 'i'), R"(,"target":0,"height":720,"fps":30)", "Escolha novamente a fonte da transmissão"},
      {true, "cap", R"(,"target":2,"height":720,"fps":30)", "Escolha novamente a fonte da transmissão"},
      {true, "cap", R"(,"target":-1,"height":720,"fps":30)", "Escolha novamente a fonte da transmissão"},
      {true, "cap", R"(,"target":0,"height":900,"fps":30)", "Qualidade de captura inválida"},
      {true, "cap", R"(,"target":0,"height":720,"fps":25)", "Qualidade de captura inválida"},
      {true, "cap", R"(,"target":0,"fps":30)", "Qualidade de captura inválida"},
  };
  // A fresh fixture for each row, so a listing from one row cannot make the next row's start
  // valid.
  for (const auto& r : rows) {
    fixture f;
    if (r.listed) f.bridge->receive(command("list", "l"));
    // Removes the list reply, leaving the refusal as the only message to count.
    f.host.posted.clear();
    f.bridge->receive(command("start", r.id, r.extra));
    ASSERT_EQ(f.host.posted.size(), 1u) << r.error;
    EXPECT_EQ(json::serialize(f.host.posted[0]),
              R"({"error":")" + r.error + R"(","id":")" + r.id + R"(","nativeCapture":true,"type":"ended"})");
    EXPECT_FALSE(f.bridge->active());
    // A refused start must fail before any buffer is requested.
    EXPECT_TRUE(f.host.sizes.empty());
  }
  // A 70-byte id is fine.
  fixture f;
  f.bridge->receive(command("list", "l"));
  f.bridge->receive(command("start", std::string(70, 'i'), R"(,"target":1,"height":1080,"fps":60)"));
  EXPECT_TRUE(f.bridge->active());
  // The size follows the requested height at 16:9 with 4 bytes per pixel: 1920 * 1080 * 4 =
  // 8294400.
  EXPECT_EQ(f.host.sizes, std::vector<size_t>{8294400});
  EXPECT_EQ(f.host.delivered, std::vector<std::string>{R"({"tarveloCapture":")" + std::string(70, 'i') + "\"}"});
  f.bridge->cancel();
}

TEST(Bridge, BufferFailures) {
  struct row {
    uint32_t createCode, deliverCode;
    bool noMemory;
    std::string error;
    // A buffer that was created must be released once on failure; when creation itself failed
    // there is nothing to release.
    int released;
  } rows[] = {
      {0x8007000E, 0, false, "Não foi possível reservar a memória de captura (0x8007000e)", 0},
      {0, 0, true, "Não foi possível abrir a memória de captura", 1},
      {0, 0x80070057, false, "Não foi possível entregar a imagem à janela do app (0x80070057)", 1},
  };
  for (const auto& r : rows) {
    fixture f;
    f.host.createCode = r.createCode;
    f.host.deliverCode = r.deliverCode;
    f.host.noMemory = r.noMemory;
    f.bridge->receive(command("list", "l"));
    f.bridge->receive(command("start", "cap", R"(,"target":0,"height":720,"fps":15)"));
    EXPECT_EQ(f.host.posted.back().at("error").as_string(), r.error);
    EXPECT_EQ(f.host.released, r.released);
    EXPECT_FALSE(f.bridge->active());
    EXPECT_TRUE(f.engine.started.empty());
  }
}

TEST(Bridge, WholeSessionWithAcknowledgements) {
  fixture f;
  f.bridge->receive(command("list", "l"));
  f.host.posted.clear();
  f.bridge->receive(command("start", "cap", R"(,"target":1,"height":720,"fps":30)"));
  // Starting posts nothing by itself; the first frame message appears only through dispatch().
  EXPECT_TRUE(f.host.posted.empty());
  f.pumpUntil(1);
  ASSERT_EQ(f.host.posted.size(), 1u);
  EXPECT_EQ(json::serialize(f.host.posted[0]), R"({"height":360,"id":"cap","nativeCapture":true,"type":"frame","width":640})");
  EXPECT_EQ(f.engine.started, std::vector<std::string>{"Editor — notas.txt 720 30 3686400"});

  // A second start while running is refused; acks for another id are ignored.
  f.bridge->receive(command("start", "cap2", R"(,"target":0,"height":720,"fps":30)"));
  EXPECT_EQ(f.host.posted.back().at("error").as_string(), "Ainda há uma captura sendo encerrada");
  f.bridge->receive(command("ack", "other"));
  // Gives a wrongly accepted acknowledgement time to show up in the engine's count.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(f.engine.acks, 0);
  f.bridge->receive(command("ack", "cap"));
  f.pumpUntil(3);
  // The engine counts an acknowledgement before it reports the next frame, so the count is settled
  // once that frame has been posted.
  EXPECT_EQ(f.engine.acks, 1);
  EXPECT_EQ(f.host.posted.back().at("type").as_string(), "frame");

  // Stop with the id ends it; the "ended" comes once the engine has stopped.
  f.bridge->receive(command("stop", "cap"));
  f.pumpUntil(4);
  // A requested stop carries no error key, unlike a refused start or a failed engine.
  EXPECT_EQ(json::serialize(f.host.posted.back()), R"({"id":"cap","nativeCapture":true,"type":"ended"})");
  EXPECT_FALSE(f.bridge->active());
  EXPECT_EQ(f.host.released, 1);

  // Now a new start succeeds.
  f.bridge->receive(command("list", "l"));
  f.bridge->receive(command("start", "cap3", R"(,"target":0,"height":720,"fps":30)"));
  EXPECT_TRUE(f.bridge->active());
  f.bridge->cancel();
  f.pumpWhile([&] { return f.bridge->active(); });
  EXPECT_FALSE(f.bridge->active());
}

TEST(Bridge, SecondAckIsDroppedWhileOneWaits) {
  fixture f;
  f.engine.held = true;
  f.bridge->receive(command("list", "l"));
  f.bridge->receive(command("start", "cap", R"(,"target":0,"height":720,"fps":30)"));
  // Two messages: the reply to list, which was not cleared, and the first frame.
  f.pumpUntil(2);
  ASSERT_EQ(f.host.posted.back().at("type").as_string(), "frame");
  // Both acks arrive while the engine is held: the queue keeps exactly one.
  f.bridge->receive(command("ack", "cap"));
  f.bridge->receive(command("ack", "cap"));
  f.engine.open();
  f.pumpWhile([&] { return f.bridge->active(); });
  // The engine stores this before it returns, so it is final once the bridge is inactive.
  EXPECT_EQ(f.engine.heldAcks, 1);
}

TEST(Bridge, EngineErrorReachesThePage) {
  fixture f;
  f.engine.failWith = "A janela compartilhada foi fechada";
  f.bridge->receive(command("list", "l"));
  f.host.posted.clear();
  f.bridge->receive(command("start", "cap", R"(,"target":1,"height":720,"fps":30)"));
  f.pumpUntil(1);
  EXPECT_EQ(json::serialize(f.host.posted.back()),
            R"({"error":"A janela compartilhada foi fechada","id":"cap","nativeCapture":true,"type":"ended"})");
}

TEST(Bridge, UntrustedPageGetsNothingAndTheSessionEnds) {
  fixture f;
  f.bridge->receive(command("list", "l"));
  f.host.posted.clear();
  f.bridge->receive(command("start", "cap", R"(,"target":0,"height":720,"fps":30)"));
  // A frame is waiting for the page when the page turns untrusted.
  auto limit = std::chrono::steady_clock::now() + 20s;
  while (f.host.notifications() < 1 && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(5ms);
  // Changed before any dispatch(), so the waiting frame meets the new page. Neither that frame nor
  // the ended message may be posted, yet the session must still finish.
  f.host.page = "https://evil.test/";
  f.pumpWhile([&] { return f.bridge->active(); });
  EXPECT_FALSE(f.bridge->active());
  EXPECT_TRUE(f.host.posted.empty());
}

TEST(Bridge, NavigationCancelEndsARunningCaptureAndReleasesItsBuffer) {
  fixture f;
  f.bridge->receive(command("list", "l"));
  f.host.posted.clear();
  f.bridge->receive(command("start", "cap", R"(,"target":0,"height":720,"fps":30)"));
  f.pumpUntil(1);
  ASSERT_EQ(f.host.posted.back().at("type").as_string(), "frame");  // running, waiting for an ack
  EXPECT_EQ(f.host.released, 0);
  f.bridge->cancel();  // a completed navigation
  EXPECT_TRUE(f.bridge->active());  // until the engine's end is dispatched
  f.pumpWhile([&] { return f.bridge->active(); });
  EXPECT_FALSE(f.bridge->active());
  EXPECT_EQ(f.host.released, 1);
  EXPECT_EQ(json::serialize(f.host.posted.back()), R"({"id":"cap","nativeCapture":true,"type":"ended"})");
  // No acknowledgement was sent, so the engine left because its wait was cancelled.
  EXPECT_EQ(f.engine.acks, 0);
}

TEST(Bridge, NavigationCancelClearsTargets) {
  fixture f;
  f.bridge->receive(command("list", "l"));
  f.bridge->cancel();
  f.host.posted.clear();
  // Target 0 was valid before the cancel; the page now gets the same refusal as one that never
  // listed.
  f.bridge->receive(command("start", "cap", R"(,"target":0,"height":720,"fps":30)"));
  EXPECT_EQ(f.host.posted.back().at("error").as_string(), "Escolha novamente a fonte da transmissão");
}

TEST(Bridge, FailedNotificationStopsTheEngine) {
  fixture f;
  f.host.notifyWorks = false;
  f.bridge->receive(command("list", "l"));
  f.bridge->receive(command("start", "cap", R"(,"target":0,"height":720,"fps":30)"));
  // The second notification is the one to wait for: with no acknowledgement sent, the engine
  // cannot report a second frame, so it must come from the end of the run.
  auto limit = std::chrono::steady_clock::now() + 20s;
  while (f.host.notifications() < 2 && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(5ms);
  f.bridge->dispatch();
  EXPECT_FALSE(f.bridge->active());
  EXPECT_EQ(f.host.posted.back().at("type").as_string(), "ended");
}

}  // namespace
}  // namespace desktop
