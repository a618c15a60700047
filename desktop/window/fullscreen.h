#pragma once
// The fullscreen setter: enters fullscreen on the window's monitor and goes back to the saved
// window state; asking for the state it is already in does nothing.
namespace desktop {

// What the platform does for the setter.
class fullscreenOps {
 public:
  virtual ~fullscreenOps() = default;
  // Reads the monitor and saves the window's placement and style; false when either cannot be
  // had (then nothing has changed).
  virtual bool save() = 0;
  // Covers the whole monitor (not only its work area); false when that failed.
  virtual bool cover() = 0;
  // Puts the saved style and placement back.
  virtual void restore() = 0;
};

class desktopFullscreen {
 public:
  // `ops` must outlive the setter.
  explicit desktopFullscreen(fullscreenOps& ops) : ops_(ops) {}

  void set(bool on) {
    if (on == on_) return;
    if (on) {
      if (!ops_.save()) return;
      if (ops_.cover()) {
        on_ = true;
        return;
      }
    }
    ops_.restore();
    on_ = false;
  }
  bool on() const { return on_; }

  desktopFullscreen(const desktopFullscreen&) = delete;
  desktopFullscreen& operator=(const desktopFullscreen&) = delete;

 private:
  fullscreenOps& ops_;
  bool on_ = false;  // the window covers its monitor
};

}  // namespace desktop
