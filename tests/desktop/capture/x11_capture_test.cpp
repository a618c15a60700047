// Capture on a real X display (tools/test.sh gives the run a virtual one).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "desktop/capture/engine.h"
#include "desktop/capture/x11_targets.h"

// Xlib last: its macros (None, Status, Bool) clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#undef Status

#include "tests/support/display.h"

namespace desktop {
namespace {

using namespace std::chrono_literals;

// A plain top-level window painted one colour, as another program would show it.
class testWindow {
 public:
  // Opening the display is tried up to 20 times, 10 ms apart. If that fails d_ stays null, and
  // ok() is how a test finds out before it uses the window.
  testWindow(const char* title, int w, int h, unsigned long colour, bool tool = false) {
    for (int attempt = 0; attempt < 20 && !d_; attempt++) {
      d_ = XOpenDisplay(nullptr);
      if (!d_) std::this_thread::sleep_for(10ms);
    }
    if (!d_) return;
    XSetWindowAttributes attrs{};
    attrs.background_pixel = colour;
    w_ = XCreateWindow(d_, DefaultRootWindow(d_), 10, 10, unsigned(w), unsigned(h), 0, CopyFromParent, InputOutput,
                       CopyFromParent, CWBackPixel, &attrs);
    XStoreName(d_, w_, title);
    // Xlib takes format 32 property data as an array of long, even where long has 64 bits, so the
    // process id is widened first. The window type atom below follows the same rule.
    long pid = ::getpid();
    XChangeProperty(d_, w_, XInternAtom(d_, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&pid), 1);
    if (tool) {
      long type = long(XInternAtom(d_, "_NET_WM_WINDOW_TYPE_UTILITY", False));
      XChangeProperty(d_, w_, XInternAtom(d_, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(&type), 1);
    }
    // Raising on map makes construction order the stacking order: a window built later lies above
    // the earlier ones.
    XMapRaised(d_, w_);
    XSync(d_, False);
    std::this_thread::sleep_for(100ms);
    // No event loop runs here to answer expose events, so the background colour is the whole
    // picture. The clear repaints it once the window has had time to appear.
    XClearWindow(d_, w_);
    XSync(d_, False);
  }
  ~testWindow() {
    if (!d_) return;
    if (w_) XDestroyWindow(d_, w_);
    XCloseDisplay(d_);
  }
  void resize(int w, int h) {
    XResizeWindow(d_, w_, unsigned(w), unsigned(h));
    XClearWindow(d_, w_);
    XSync(d_, False);
  }
  void destroy() {
    XDestroyWindow(d_, w_);
    XSync(d_, False);
    // The zero keeps the destructor from destroying the same window again, an X error that by
    // default ends the process.
    w_ = 0;
  }
  void unmap() {
    XUnmapWindow(d_, w_);
    XSync(d_, False);
  }
  bool ok() const { return d_ != nullptr; }
  Window id() const { return w_; }

 private:
  Display* d_ = nullptr;
  Window w_ = 0;
};

// The result points into the list, so the list must outlive it and stay unchanged. It is null when
// no label matches.
const captureTarget* find(const std::vector<captureTarget>& list, const std::string& label) {
  for (const auto& t : list)
    if (t.Label == label) return &t;
  return nullptr;
}

TEST(X11Capture, ListsMonitorsThenVisibleTitledWindows) {
  REQUIRE_DISPLAY();
  testWindow back("Tarvelo lista atrás", 200, 100, 0x3366ff);
  testWindow front("Tarvelo lista frente", 200, 100, 0xff6633);
  testWindow tool("Tarvelo ferramenta", 100, 100, 0x00ff00, true);
  testWindow hidden("Tarvelo escondida", 100, 100, 0x00ff00);
  hidden.unmap();
  testWindow owner("Tarvelo dona", 100, 100, 0x00ff00);
  ASSERT_TRUE(front.ok());

  // The owner's id is passed in so that its window is left out of the list, although it is visible
  // and titled like the others.
  auto list = listWindowsCaptureTargets(owner.id());
  ASSERT_FALSE(list.empty());
  EXPECT_EQ(list[0].Label, "Monitor 1");
  EXPECT_EQ(list[0].Kind, "monitor");
  EXPECT_GT(list[0].width, 0);
  auto* f = find(list, "Tarvelo lista frente");
  auto* b = find(list, "Tarvelo lista atrás");
  ASSERT_TRUE(f && b);
  EXPECT_EQ(f->Kind, "window");
  EXPECT_EQ(f->process, uint32_t(::getpid()));
  // Both pointers lead into the same vector, so comparing addresses compares list positions.
  EXPECT_LT(f, b);  // front to back
  EXPECT_FALSE(find(list, "Tarvelo ferramenta"));
  EXPECT_FALSE(find(list, "Tarvelo escondida"));
  EXPECT_FALSE(find(list, "Tarvelo dona"));
  EXPECT_LE(list.size(), kMostTargets);
  EXPECT_TRUE(stillAvailable(*f));
  captureTarget otherProcess = *f;
  // The window still exists, but a different process id must make the target count as gone. The id
  // of the window alone is not enough.
  otherProcess.process++;
  EXPECT_FALSE(stillAvailable(otherProcess));
  // f stays readable because it is an entry in the list; only the window it describes has gone.
  front.destroy();
  EXPECT_FALSE(stillAvailable(*f));
  EXPECT_TRUE(stillAvailable(list[0]));
}

TEST(X11Capture, AtMost150Targets) {
  REQUIRE_DISPLAY();
  Display* d = XOpenDisplay(nullptr);
  ASSERT_TRUE(d);
  // 160 titled windows exceed the limit by themselves, however many monitors are listed with them.
  for (int i = 0; i < 160; i++) {
    Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), i, i, 20, 20, 0, 0, 0x101010);
    XStoreName(d, w, ("Tarvelo muitas " + std::to_string(i)).c_str());
    XMapWindow(d, w);
  }
  XSync(d, False);
  auto list = listWindowsCaptureTargets(0);
  EXPECT_EQ(list.size(), kMostTargets);
  // Closing the connection also destroys the windows made through it, so they need no separate
  // cleanup.
  XCloseDisplay(d);
}

struct capture {
  // Room for a full 1920x1080 box at four bytes per pixel, the largest that a height of 1080
  // gives. It is reused for each frame, so after a run it holds the last one.
  std::vector<uint8_t> out = std::vector<uint8_t>(1920 * 1080 * 4, 0);
  std::vector<std::pair<int, int>> frames;
  std::vector<uint8_t> firstPixel;
  base::Status run(const captureTarget& t, int height, int count, std::function<void(int)> between = nullptr) {
    auto ctx = base::Context::background();
    ackQueue ack(1);
    return runNativeCapture(ctx, t, height, 30, out.data(), out.size(), [&](int w, int h) {
      frames.push_back({w, h});
      if (frames.size() == 1) firstPixel.assign(out.begin(), out.begin() + 4);
      // The hook runs before the acknowledgement, so a resize or close made in it has reached the
      // server before the next frame is asked for.
      if (between) between(int(frames.size()));
      // The run waits for this before it goes on to another frame; without it, it would stall
      // after the first.
      ack.tryPut({});
      return int(frames.size()) < count;
    }, ack);
  }
};

TEST(X11Capture, CapturesAWindowWithItsPixels) {
  REQUIRE_DISPLAY();
  testWindow w("Tarvelo captura", 800, 600, 0x2040c0);  // R=0x20 G=0x40 B=0xc0
  auto list = listWindowsCaptureTargets(0);
  auto* t = find(list, "Tarvelo captura");
  ASSERT_TRUE(t);
  capture c;
  auto st = c.run(*t, 720, 3);
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(c.frames, (std::vector<std::pair<int, int>>(3, {800, 600})));
  EXPECT_EQ(c.firstPixel, (std::vector<uint8_t>{0xc0, 0x40, 0x20, 0xff}));  // B, G, R, A
  // This is pixel (799, 599), the last of the box: (480000 - 1) * 4 = 1919996. With the first
  // pixel it shows that the picture reaches both ends.
  size_t last = (size_t(600) * 800 - 1) * 4;
  EXPECT_EQ(c.out[last], 0xc0);
}

TEST(X11Capture, NarrowedWindowKeepsItsBox) {
  REQUIRE_DISPLAY();
  testWindow w("Tarvelo estreita", 800, 600, 0x2040c0);
  auto list = listWindowsCaptureTargets(0);
  auto* t = find(list, "Tarvelo estreita");
  ASSERT_TRUE(t);
  capture c;
  auto st = c.run(*t, 720, 4, [&](int n) {
    // Only the first frame is taken at full width; the other three give the capture time to notice
    // the new size.
    if (n == 1) w.resize(400, 600);
  });
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(c.frames.back(), (std::pair<int, int>{800, 600}));
  EXPECT_EQ(c.out[0], 0);                          // bar
  // The 400 wide picture sits between two bars of 200 columns, so column 400 of row 300 is its
  // centre.
  EXPECT_EQ(c.out[(300 * 800 + 400) * 4], 0xc0);   // picture in the middle
}

TEST(X11Capture, CapturesTheMonitorIntoTheBox) {
  REQUIRE_DISPLAY();
  // A window of a known colour at (10, 10); the monitor is scaled into the box (no bars for a
  // monitor of the box's shape), so the window's middle lands at a known place of the box.
  testWindow w("Tarvelo monitor", 600, 600, 0x2040c0);
  auto list = listWindowsCaptureTargets(0);
  ASSERT_EQ(list[0].Kind, "monitor");
  capture c;
  auto st = c.run(list[0], 720, 2);
  ASSERT_TRUE(st.ok()) << st.message();
  auto box = outputBox(list[0].width, list[0].height, 720);
  EXPECT_EQ(c.frames.back(), (std::pair<int, int>{box.width, box.height}));
  // Cross multiplication compares the two shapes without rounding: 1920 * 720 equals 1080 * 1280.
  // With another shape, bars would shift the picture and the mapping below would not hold.
  ASSERT_EQ(int64_t(list[0].width) * box.height, int64_t(list[0].height) * box.width) << "monitor not of the box's shape";
  // Maps a monitor position to its box pixel. On a 1920x1080 monitor with a 1280x720 box, (310,
  // 310) becomes (206, 206), since 310 * 1280 / 1920 rounds down to 206.
  auto at = [&](int sx, int sy) {
    size_t x = size_t(int64_t(sx) * box.width / list[0].width), y = size_t(int64_t(sy) * box.height / list[0].height);
    size_t i = (y * size_t(box.width) + x) * 4;
    return std::vector<uint8_t>(c.out.begin() + i, c.out.begin() + i + 4);
  };
  EXPECT_EQ(at(310, 310), (std::vector<uint8_t>{0xc0, 0x40, 0x20, 0xff}));  // B, G, R, A
  // The window spans 10 to 609 on both axes, so this point and the next lie just inside opposite
  // corners.
  EXPECT_EQ(at(20, 20), (std::vector<uint8_t>{0xc0, 0x40, 0x20, 0xff}));
  EXPECT_EQ(at(600, 600), (std::vector<uint8_t>{0xc0, 0x40, 0x20, 0xff}));
}

TEST(X11Capture, ClosedWindowEndsTheRun) {
  REQUIRE_DISPLAY();
  auto w = std::make_unique<testWindow>("Tarvelo fecha", 200, 200, 0x808080);
  auto list = listWindowsCaptureTargets(0);
  auto* t = find(list, "Tarvelo fecha");
  ASSERT_TRUE(t);
  capture c;
  // The limit of 100 frames is far beyond the second, where the window goes, so the run has to end
  // through the closed window and not the count.
  auto st = c.run(*t, 720, 100, [&](int n) {
    if (n == 2) w->destroy();
  });
  EXPECT_EQ(st.message(), "A janela compartilhada foi fechada");

  testWindow gone("Tarvelo some", 200, 200, 0x808080);
  auto again = listWindowsCaptureTargets(0);
  // The target is taken while the window exists and used after it is gone. That gives the message
  // for a window closed before the start, not the one for a window lost during capture.
  captureTarget copy = *find(again, "Tarvelo some");
  gone.destroy();
  capture c2;
  EXPECT_EQ(c2.run(copy, 720, 1).message(), "A janela escolhida já foi fechada");
}

}  // namespace
}  // namespace desktop
