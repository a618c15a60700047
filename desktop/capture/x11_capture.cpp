// Xlib platform layer of native capture: listing targets and grabbing their pixels.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xrandr.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#undef Status  // Xlib's macro clashes with base::Status

#include <algorithm>
#include <cstring>
#include <chrono>
#include <mutex>
#include <thread>
#include <set>
#include <vector>

#include "desktop/capture/engine.h"
#include "desktop/capture/x11_targets.h"

namespace desktop {
namespace {

// Errors on connections opened here are answers, not faults: they are ignored, and any other
// connection's errors go to the handler that was there before (GDK's, usually).
std::mutex displaysMu;
std::set<Display*> ownDisplays;  // guarded by displaysMu
XErrorHandler previousHandler = nullptr;

int onXError(Display* d, XErrorEvent* e) {
  {
    std::lock_guard lock(displaysMu);
    if (ownDisplays.count(d)) return 0;
  }
  return previousHandler ? previousHandler(d, e) : 0;
}

// A connection of our own. Opening right after another client left can fail for a moment
// (a busy server, or Xvfb reusing client slots), so it is tried a few times.
Display* openDisplay() {
  static std::once_flag once;
  // Each connection is used by one thread at a time, so Xlib needs no thread set-up.
  std::call_once(once, [] { previousHandler = XSetErrorHandler(onXError); });
  Display* d = nullptr;
  for (int attempt = 0; attempt < 20 && !d; attempt++) {
    d = XOpenDisplay(nullptr);
    if (!d) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (d) {
    std::lock_guard lock(displaysMu);
    ownDisplays.insert(d);
  }
  return d;
}

class display {
 public:
  display() : d_(openDisplay()) {}
  ~display() {
    if (!d_) return;
    {
      std::lock_guard lock(displaysMu);
      ownDisplays.erase(d_);
    }
    XCloseDisplay(d_);
  }
  Display* get() const { return d_; }
  display(const display&) = delete;
  display& operator=(const display&) = delete;

 private:
  Display* d_ = nullptr;
};

// The window thread's connection for listing, kept open for the life of the process.
std::mutex listingMu;
Display* listingDisplay() {
  static Display* d = nullptr;
  if (!d) d = openDisplay();
  return d;
}

std::vector<unsigned char> property(Display* d, Window w, Atom name, Atom type, int& format, unsigned long& count) {
  Atom actual;
  unsigned long after;
  unsigned char* data = nullptr;
  count = 0;
  format = 0;
  if (XGetWindowProperty(d, w, name, 0, 1 << 20, False, type, &actual, &format, &count, &after, &data) != Success ||
      !data) {
    return {};
  }
  size_t unit = format == 32 ? sizeof(long) : format == 16 ? sizeof(short) : 1;
  std::vector<unsigned char> out(data, data + count * unit);
  XFree(data);
  return out;
}

std::vector<Window> windowList(Display* d, Window root, const char* name) {
  int format;
  unsigned long count;
  auto raw = property(d, root, XInternAtom(d, name, False), XA_WINDOW, format, count);
  std::vector<Window> out;
  if (format != 32) return out;
  const long* ids = reinterpret_cast<const long*>(raw.data());
  for (unsigned long i = 0; i < count; i++) out.push_back(Window(ids[i]));
  return out;
}

uint32_t windowPid(Display* d, Window w) {
  int format;
  unsigned long count;
  auto raw = property(d, w, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, format, count);
  if (format != 32 || count < 1) return 0;
  return uint32_t(reinterpret_cast<const long*>(raw.data())[0]);
}

// The first 255 code points of the window's title, or empty text.
std::string windowTitle(Display* d, Window w) {
  int format;
  unsigned long count;
  auto raw = property(d, w, XInternAtom(d, "_NET_WM_NAME", False), XInternAtom(d, "UTF8_STRING", False), format,
                      count);
  std::string title(raw.begin(), raw.end());
  if (title.empty()) {
    char* name = nullptr;
    if (XFetchName(d, w, &name) && name) {
      title = name;
      XFree(name);
    }
  }
  title = title.substr(0, title.find('\0'));
  size_t points = 0, i = 0;
  for (; i < title.size(); i++) {
    if ((static_cast<unsigned char>(title[i]) & 0xC0) != 0x80) {
      if (points == 255) break;
      points++;
    }
  }
  return title.substr(0, i);
}

bool toolLike(Display* d, Window w) {
  static const char* kinds[] = {"_NET_WM_WINDOW_TYPE_DESKTOP", "_NET_WM_WINDOW_TYPE_DOCK",
                                "_NET_WM_WINDOW_TYPE_TOOLBAR", "_NET_WM_WINDOW_TYPE_MENU",
                                "_NET_WM_WINDOW_TYPE_UTILITY", "_NET_WM_WINDOW_TYPE_SPLASH",
                                "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU", "_NET_WM_WINDOW_TYPE_POPUP_MENU",
                                "_NET_WM_WINDOW_TYPE_TOOLTIP", "_NET_WM_WINDOW_TYPE_NOTIFICATION",
                                "_NET_WM_WINDOW_TYPE_COMBO", "_NET_WM_WINDOW_TYPE_DND"};
  int format;
  unsigned long count;
  auto raw = property(d, w, XInternAtom(d, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, format, count);
  if (format != 32) return false;
  const long* types = reinterpret_cast<const long*>(raw.data());
  for (unsigned long i = 0; i < count; i++)
    for (const char* k : kinds)
      if (Atom(types[i]) == XInternAtom(d, k, False)) return true;
  return false;
}

}  // namespace

std::vector<captureTarget> listWindowsCaptureTargets(unsigned long owner) {
  std::vector<captureTarget> targets;
  std::lock_guard lock(listingMu);
  Display* d = listingDisplay();
  if (!d) return targets;
  Window root = DefaultRootWindow(d);

  int n = 0;
  XRRMonitorInfo* monitors = XRRGetMonitors(d, root, True, &n);
  for (int i = 0; i < n && targets.size() < kMostTargets; i++) {
    captureTarget t;
    t.Label = "Monitor " + std::to_string(targets.size() + 1);
    t.Kind = "monitor";
    t.handle = uintptr_t(i);
    t.x = monitors[i].x;
    t.y = monitors[i].y;
    t.width = monitors[i].width;
    t.height = monitors[i].height;
    targets.push_back(t);
  }
  if (monitors) XRRFreeMonitors(monitors);
  if (targets.empty()) {
    captureTarget t{"Monitor 1", "monitor", 0, 0, 0, 0, DisplayWidth(d, DefaultScreen(d)),
                    DisplayHeight(d, DefaultScreen(d))};
    targets.push_back(t);
  }

  // The window manager's stacking list runs bottom to top; without a window manager the
  // root's children (also bottom to top) stand in for it.
  bool managed = true;
  std::vector<Window> windows = windowList(d, root, "_NET_CLIENT_LIST_STACKING");
  if (windows.empty()) windows = windowList(d, root, "_NET_CLIENT_LIST");
  if (windows.empty()) {
    managed = false;
    Window rootReturn, parent;
    Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(d, root, &rootReturn, &parent, &children, &count) && children) {
      windows.assign(children, children + count);
      XFree(children);
    }
  }
  std::reverse(windows.begin(), windows.end());
  for (Window w : windows) {
    if (targets.size() >= kMostTargets) break;
    if (w == owner) continue;
    XWindowAttributes attrs;
    if (!XGetWindowAttributes(d, w, &attrs)) continue;
    if (attrs.map_state != IsViewable) continue;
    if (!managed && (attrs.override_redirect || attrs.c_class == InputOnly)) continue;
    if (toolLike(d, w)) continue;
    std::string title = windowTitle(d, w);
    if (title.empty()) continue;
    targets.push_back({title, "window", uintptr_t(w), windowPid(d, w)});
  }
  return targets;
}

bool stillAvailable(const captureTarget& target) {
  if (target.Kind != "window") return true;
  std::lock_guard lock(listingMu);
  Display* d = listingDisplay();
  if (!d) return false;
  XWindowAttributes attrs;
  if (!XGetWindowAttributes(d, Window(target.handle), &attrs)) return false;
  return windowPid(d, Window(target.handle)) == target.process;
}

namespace {

// Grabs a monitor's rectangle of the root window, or a window's own contents: through a shared
// memory image (XShm) that is made once per size, or with XGetImage when the server has no
// XShm or the image cannot be made.
class x11Source : public captureSource {
 public:
  explicit x11Source(captureTarget target) : target_(std::move(target)) {}
  ~x11Source() override {
    dropImage();
  }

  base::Status open(int& width, int& height) override {
    Display* d = dpy_.get();
    if (!d) return base::Status::Error(withCode("Não foi possível capturar a fonte escolhida", 0));
    useShm_ = XShmQueryExtension(d);
    if (target_.Kind == "monitor") {
      width = target_.width;
      height = target_.height;
      return base::Status::OK();
    }
    XWindowAttributes attrs;
    if (!XGetWindowAttributes(d, Window(target_.handle), &attrs))
      return base::Status::Error(withCode("Não foi possível capturar a fonte escolhida", BadWindow));
    width = attrs.width;
    height = attrs.height;
    return base::Status::OK();
  }

  bool stillAvailable() override {
    if (target_.Kind != "window") return true;
    Display* d = dpy_.get();
    XWindowAttributes attrs;
    if (!d || !XGetWindowAttributes(d, Window(target_.handle), &attrs)) return false;
    return windowPid(d, Window(target_.handle)) == target_.process;
  }

  base::Status next(captureFrame& frame, bool& got) override {
    got = false;
    Display* d = dpy_.get();
    Drawable from;
    int x = 0, y = 0, width, height;
    Visual* visual;
    int depth;
    if (target_.Kind == "monitor") {
      from = DefaultRootWindow(d);
      x = target_.x;
      y = target_.y;
      width = target_.width;
      height = target_.height;
      visual = DefaultVisual(d, DefaultScreen(d));
      depth = DefaultDepth(d, DefaultScreen(d));
    } else {
      XWindowAttributes attrs;
      if (!XGetWindowAttributes(d, Window(target_.handle), &attrs)) return base::Status::OK();
      if (attrs.map_state != IsViewable) return base::Status::OK();  // minimized or hidden: no frame
      from = Window(target_.handle);
      width = attrs.width;
      height = attrs.height;
      visual = attrs.visual;
      depth = attrs.depth;
    }
    frame.contentWidth = width;
    frame.contentHeight = height;
    got = true;
    if (!grab(from, x, y, width, height, visual, depth)) return base::Status::OK();  // not now: no picture
    if (image_->bits_per_pixel != 32 || image_->byte_order != LSBFirst || image_->red_mask != 0xff0000 ||
        image_->green_mask != 0xff00 || image_->blue_mask != 0xff)
      return base::Status::Error(withCode("Não foi possível ler o quadro", uint32_t(image_->bits_per_pixel)));
    // Depth-24 visuals leave the fourth byte undefined; the frame is opaque.
    if (image_->depth == 24) {
      for (int row = 0; row < image_->height; row++) {
        uint8_t* p = reinterpret_cast<uint8_t*>(image_->data) + size_t(row) * size_t(image_->bytes_per_line);
        for (int col = 0; col < image_->width; col++) p[col * 4 + 3] = 0xff;
      }
    }
    frame.textureWidth = image_->width;
    frame.textureHeight = image_->height;
    frame.pixels = reinterpret_cast<const uint8_t*>(image_->data);
    frame.pitch = uint32_t(image_->bytes_per_line);
    frame.length = size_t(image_->bytes_per_line) * size_t(image_->height);
    return base::Status::OK();
  }

  // The shared image is made again for the new size at the next grab.
  base::Status resize(int, int) override {
    dropImage();
    return base::Status::OK();
  }

 private:
  bool grab(Drawable from, int x, int y, int width, int height, Visual* visual, int depth) {
    Display* d = dpy_.get();
    if (useShm_) {
      if (image_ && shared_ && (image_->width != width || image_->height != height || image_->depth != depth))
        dropImage();
      if (!image_) makeSharedImage(width, height, visual, depth);
      if (image_ && shared_) return XShmGetImage(d, from, image_, x, y, AllPlanes);
    }
    dropImage();
    image_ = XGetImage(d, from, x, y, unsigned(width), unsigned(height), AllPlanes, ZPixmap);
    return image_ != nullptr;
  }

  void makeSharedImage(int width, int height, Visual* visual, int depth) {
    Display* d = dpy_.get();
    XImage* img = XShmCreateImage(d, visual, unsigned(depth), ZPixmap, nullptr, &segment_, unsigned(width),
                                  unsigned(height));
    if (!img) return;
    segment_.shmid = shmget(IPC_PRIVATE, size_t(img->bytes_per_line) * size_t(img->height), IPC_CREAT | 0600);
    if (segment_.shmid < 0) {
      XDestroyImage(img);
      return;
    }
    segment_.shmaddr = img->data = static_cast<char*>(shmat(segment_.shmid, nullptr, 0));
    segment_.readOnly = False;
    bool attached = segment_.shmaddr != reinterpret_cast<char*>(-1) && XShmAttach(d, &segment_);
    XSync(d, False);
    shmctl(segment_.shmid, IPC_RMID, nullptr);  // freed once both sides let go
    if (!attached) {
      if (segment_.shmaddr != reinterpret_cast<char*>(-1)) shmdt(segment_.shmaddr);
      img->data = nullptr;
      XDestroyImage(img);
      useShm_ = false;  // e.g. a server on another machine: plain images from now on
      return;
    }
    image_ = img;
    shared_ = true;
  }

  void dropImage() {
    if (!image_) return;
    if (shared_) {
      XShmDetach(dpy_.get(), &segment_);
      XSync(dpy_.get(), False);
      shmdt(segment_.shmaddr);
      image_->data = nullptr;
    }
    XDestroyImage(image_);
    image_ = nullptr;
    shared_ = false;
  }

  captureTarget target_;
  display dpy_;               // this run's own connection
  bool useShm_ = false;       // the server offers shared images
  XImage* image_ = nullptr;   // the last grabbed frame's image
  bool shared_ = false;       // image_ lives in segment_
  XShmSegmentInfo segment_{};
};

}  // namespace

base::Status runNativeCapture(const std::shared_ptr<base::Context>& ctx, const captureTarget& target, int height,
                              int fps, uint8_t* out, size_t outSize, const captureProgress& progress,
                              ackQueue& ack) {
  x11Source source(target);
  return runCapture(ctx, source, height, fps, out, outSize, progress, ack);
}

}  // namespace desktop
