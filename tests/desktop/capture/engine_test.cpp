#include "desktop/capture/engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace desktop {
namespace {

using namespace std::chrono_literals;

// A source that plays a script of frame sizes; a size of 0 × 0 is "no frame ready".
class fakeSource : public captureSource {
 public:
  fakeSource(int w, int h) : w(w), h(h) {}
  base::Status open(int& width, int& height) override {
    width = w;
    height = h;
    return openError;
  }
  bool stillAvailable() override { return available; }
  base::Status next(captureFrame& frame, bool& got) override {
    calls++;
    got = false;
    if (sizes.empty() || sizes.front().first == 0) {
      if (!sizes.empty() && (sizes.size() > 1 || !repeatLast)) sizes.erase(sizes.begin());
      return base::Status::OK();
    }
    auto [cw, ch] = sizes.front();
    if (sizes.size() > 1 || !repeatLast) sizes.erase(sizes.begin());
    pixels.assign(size_t(cw) * ch * 4, 0x7f);
    frame = {cw, ch, cw, ch, pixels.data(), pixels.size(), uint32_t(cw * 4)};
    got = true;
    return base::Status::OK();
  }
  base::Status resize(int width, int height) override {
    resizes.push_back({width, height});
    return base::Status::OK();
  }

  int w, h;
  base::Status openError;
  std::atomic<bool> available{true};
  std::vector<std::pair<int, int>> sizes;  // frames to hand out, in order
  bool repeatLast = true;
  std::vector<std::pair<int, int>> resizes;
  std::vector<uint8_t> pixels;
  std::atomic<int> calls{0};
};

struct run {
  explicit run(size_t memory = 1920 * 1080 * 4) : out(memory, 0x11) {}
  base::Status go(captureSource& s, int height = 720, int fps = 60, captureTiming timing = {}) {
    return runCapture(ctx, s, height, fps, out.data(), out.size(), [this](int w, int h) {
      frames.push_back({w, h});
      if (autoAck) ack.tryPut({});
      return keepGoing(int(frames.size()));
    }, ack, timing);
  }
  std::shared_ptr<base::Context> ctx = base::Context::background();
  std::vector<uint8_t> out;
  ackQueue ack{1};
  std::vector<std::pair<int, int>> frames;
  bool autoAck = true;
  std::function<bool(int)> keepGoing = [](int n) { return n < 3; };
};

TEST(RunCapture, SetupFailures) {
  fakeSource gone(800, 600);
  gone.available = false;
  EXPECT_EQ(run().go(gone).message(), "A janela escolhida já foi fechada");

  fakeSource failing(800, 600);
  failing.openError = base::Status::Error("Não foi possível capturar a fonte escolhida (0x00000003)");
  EXPECT_EQ(run().go(failing).message(), "Não foi possível capturar a fonte escolhida (0x00000003)");

  for (auto [w, h] : {std::pair{16385, 100}, {100, 16385}, {0, 100}, {100, 0}}) {
    fakeSource s(w, h);
    EXPECT_EQ(run().go(s).message(), "A fonte escolhida tem tamanho incompatível") << w << "x" << h;
  }
  fakeSource big(2560, 1440);
  big.sizes = {};
  run small(1280 * 720 * 4 - 1);
  EXPECT_EQ(small.go(big).message(), "A memória de captura é insuficiente");
}

TEST(RunCapture, DeliversFramesInTheBoxUntilTheCallbackStops) {
  fakeSource s(800, 600);
  s.sizes = {{800, 600}};
  run r;
  EXPECT_TRUE(r.go(s).ok());
  EXPECT_EQ(r.frames, (std::vector<std::pair<int, int>>(3, {800, 600})));
  EXPECT_EQ(r.out[0], 0x7f);
  EXPECT_EQ(r.out[800 * 600 * 4 - 1], 0x7f);
  EXPECT_EQ(r.out[800 * 600 * 4], 0x11);  // nothing past the box
  EXPECT_TRUE(s.resizes.empty());
}

TEST(RunCapture, SizeChangeRecreatesButKeepsTheBox) {
  fakeSource s(800, 600);
  s.sizes = {{800, 600}, {400, 600}};
  run r;
  EXPECT_TRUE(r.go(s).ok());
  EXPECT_EQ(r.frames, (std::vector<std::pair<int, int>>(3, {800, 600})));
  EXPECT_EQ(s.resizes, (std::vector<std::pair<int, int>>{{400, 600}}));
  EXPECT_EQ(r.out[0], 0);             // bar
  EXPECT_EQ(r.out[200 * 4], 0x7f);    // picture from column 200
  EXPECT_EQ(r.out[600 * 4], 0);       // bar again
}

TEST(RunCapture, FirstFrameDeadlineOnlyBeforeTheFirstPicture) {
  fakeSource never(800, 600);
  never.sizes = {{0, 0}};
  run r;
  auto st = r.go(never, 720, 60, {.firstFrame = 200ms});
  EXPECT_EQ(st.message(), "A fonte não entregou imagem. Restaure a janela ou escolha outro monitor");
  EXPECT_TRUE(r.frames.empty());

  // One picture, then a gap longer than the deadline: the run goes on until stopped. The gap
  // is 150 empty ticks at 60 per second, so at least 2.5 s by the pacing; the deadline leaves
  // a loaded machine 2 s for the first tick.
  fakeSource gap(800, 600);
  gap.sizes = {{800, 600}};
  gap.sizes.resize(151, {0, 0});
  gap.sizes.push_back({800, 600});
  run r2;
  r2.keepGoing = [](int n) { return n < 2; };
  EXPECT_TRUE(r2.go(gap, 720, 60, {.firstFrame = 2000ms}).ok());
  EXPECT_EQ(r2.frames.size(), 2u);
}

TEST(RunCapture, ClosedWindowEndsAtTheNextTick) {
  fakeSource s(800, 600);
  s.sizes = {{800, 600}};
  run r;
  r.keepGoing = [&](int n) {
    if (n == 2) s.available = false;
    return true;
  };
  EXPECT_EQ(r.go(s).message(), "A janela compartilhada foi fechada");
  EXPECT_EQ(r.frames.size(), 2u);
}

TEST(RunCapture, WaitsForTheAcknowledgementAndCancelEndsAtOnce) {
  fakeSource s(800, 600);
  s.sizes = {{800, 600}};
  run r;
  r.autoAck = false;
  std::mutex mu;
  std::condition_variable cv;
  size_t delivered = 0;  // guarded by mu
  r.keepGoing = [&](int n) {
    std::lock_guard lock(mu);
    delivered = size_t(n);
    cv.notify_all();
    return true;
  };
  auto frames = [&](size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 20s, [&] { return delivered >= n; });
  };
  auto result = std::async(std::launch::async, [&] { return r.go(s); });
  struct cancelAtEnd {
    std::shared_ptr<base::Context> ctx;
    ~cancelAtEnd() { ctx->cancel(); }
  } guard{r.ctx};  // a failed check must not leave the run waiting forever
  ASSERT_TRUE(frames(1));
  // No acknowledgement: however long we wait, no second frame and no more reads of the source.
  int callsWhileWaiting = s.calls;
  {
    std::unique_lock lock(mu);
    EXPECT_FALSE(cv.wait_for(lock, 300ms, [&] { return delivered >= 2; }));
  }
  EXPECT_EQ(s.calls, callsWhileWaiting);
  r.ack.tryPut({});
  ASSERT_TRUE(frames(2));
  // Cancelling ends the wait for the next acknowledgement (which never comes).
  r.ctx->cancel();
  ASSERT_EQ(result.wait_for(20s), std::future_status::ready) << "cancel did not end the run";
  base::Status st = result.get();
  EXPECT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(r.frames.size(), 2u);
}

TEST(RunCapture, PacedByTheFrameRate) {
  fakeSource s(800, 600);
  s.sizes = {{800, 600}};
  run r;
  r.keepGoing = [](int n) { return n < 6; };
  auto begin = std::chrono::steady_clock::now();
  EXPECT_TRUE(r.go(s, 720, 15).ok());
  // Six frames at 15 per second need at least five full periods after the first tick.
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 6 * 66ms);
}

}  // namespace
}  // namespace desktop
