#pragma once
// Looks at the test display from outside, as a user would: window titles, closing windows,
// decorations and screenshots.
#include <png.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Status

namespace probe {

inline int ignoreErrors(Display*, XErrorEvent*) { return 0; }

class x11 {
 public:
  x11() {
    XSetErrorHandler(ignoreErrors);
    for (int i = 0; i < 50 && !d_; i++) {
      d_ = XOpenDisplay(nullptr);
      if (!d_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~x11() {
    if (d_) XCloseDisplay(d_);
  }
  bool ok() const { return d_; }

  std::string title(Window w) {
    Atom actual;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    std::string out;
    if (XGetWindowProperty(d_, w, XInternAtom(d_, "_NET_WM_NAME", False), 0, 1024, False,
                           XInternAtom(d_, "UTF8_STRING", False), &actual, &format, &n, &after, &data) == Success &&
        data) {
      out.assign(reinterpret_cast<char*>(data), n);
      XFree(data);
    }
    return out;
  }

  // Top-level windows whose title passes `match`: viewable ones, or also unmapped ones when
  // `viewableOnly` is false.
  std::vector<Window> windows(const std::function<bool(const std::string&)>& match, bool viewableOnly = true) {
    std::vector<Window> out;
    Window root = DefaultRootWindow(d_), r, p;
    Window* kids = nullptr;
    unsigned n = 0;
    if (XQueryTree(d_, root, &r, &p, &kids, &n) && kids) {
      for (unsigned i = 0; i < n; i++) {
        XWindowAttributes a;
        if (!XGetWindowAttributes(d_, kids[i], &a) || (viewableOnly && a.map_state != IsViewable)) continue;
        if (match(title(kids[i]))) out.push_back(kids[i]);
      }
      XFree(kids);
    }
    return out;
  }

  // Waits up to `limit` for a top-level window whose title passes `match` (see windows()),
  // looking every `every`.
  std::optional<Window> waitFor(const std::function<bool(const std::string&)>& match, std::chrono::milliseconds limit,
                                bool viewableOnly = true,
                                std::chrono::milliseconds every = std::chrono::milliseconds(50)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      auto found = windows(match, viewableOnly);
      if (!found.empty()) return found.front();
      std::this_thread::sleep_for(every);
    }
    return std::nullopt;
  }

  // Where the window's top-left corner is on the screen.
  std::pair<int, int> origin(Window w) {
    Window child;
    int x = 0, y = 0;
    XTranslateCoordinates(d_, w, DefaultRootWindow(d_), 0, 0, &x, &y, &child);
    return {x, y};
  }

  // What a window manager sends when the user clicks the close button.
  void askToClose(Window w) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(d_, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = long(XInternAtom(d_, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d_, w, False, NoEventMask, &e);
    XFlush(d_);
  }

  // True when the window asks to be shown without decorations (_MOTIF_WM_HINTS).
  bool undecorated(Window w) {
    Atom actual;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    Atom hints = XInternAtom(d_, "_MOTIF_WM_HINTS", False);
    bool out = false;
    if (XGetWindowProperty(d_, w, hints, 0, 5, False, hints, &actual, &format, &n, &after, &data) == Success && data) {
      const long* v = reinterpret_cast<const long*>(data);
      out = n >= 3 && (v[0] & 2) && v[2] == 0;
      XFree(data);
    }
    return out;
  }

  // The RGB colour of one screen pixel.
  unsigned long pixel(int x, int y) {
    XImage* img = XGetImage(d_, DefaultRootWindow(d_), x, y, 1, 1, AllPlanes, ZPixmap);
    if (!img) return 0;
    unsigned long v = XGetPixel(img, 0, 0) & 0xffffff;
    XDestroyImage(img);
    return v;
  }

  // Writes the whole screen as a PNG.
  bool screenshot(const std::string& path) {
    int w = DisplayWidth(d_, DefaultScreen(d_)), h = DisplayHeight(d_, DefaultScreen(d_));
    XImage* img = XGetImage(d_, DefaultRootWindow(d_), 0, 0, unsigned(w), unsigned(h), AllPlanes, ZPixmap);
    if (!img) return false;
    std::vector<uint8_t> rgb(size_t(w) * h * 3);
    for (int y = 0; y < h; y++)
      for (int x = 0; x < w; x++) {
        unsigned long p = XGetPixel(img, x, y);
        uint8_t* o = &rgb[(size_t(y) * w + x) * 3];
        o[0] = uint8_t(p >> 16);
        o[1] = uint8_t(p >> 8);
        o[2] = uint8_t(p);
      }
    XDestroyImage(img);
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = png_uint_32(w);
    image.height = png_uint_32(h);
    image.format = PNG_FORMAT_RGB;
    return png_image_write_to_file(&image, path.c_str(), 0, rgb.data(), 0, nullptr) != 0;
  }

  Display* get() { return d_; }

 private:
  Display* d_ = nullptr;
};

}  // namespace probe
