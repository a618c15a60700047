#pragma once
// One native capture run: paces itself by the frame rate and by the page's acknowledgements,
// scales each frame into the fixed output box and reports it through the progress callback.
#include <chrono>
#include <functional>
#include <memory>

#include "base/status.h"
#include "desktop/capture/channel.h"
#include "desktop/capture/output_box.h"
#include "desktop/capture/target.h"
#include "base/context.h"

namespace desktop {

// One grabbed frame, valid until the next call on its source.
struct captureFrame {
  int contentWidth = 0, contentHeight = 0;  // the source's size now
  int textureWidth = 0, textureHeight = 0;  // the pixels actually held
  const uint8_t* pixels = nullptr;          // B,G,R,A rows
  size_t length = 0;
  uint32_t pitch = 0;
};

// What a platform provides for a run (Xlib on Linux).
class captureSource {
 public:
  virtual ~captureSource() = default;
  // Makes the capture item and reads its size.
  virtual base::Status open(int& width, int& height) = 0;
  virtual bool stillAvailable() = 0;
  // The next frame, if one is ready (`got` false when none).
  virtual base::Status next(captureFrame& frame, bool& got) = 0;
  // The source changed its size: make the frame buffers anew for it.
  virtual base::Status resize(int width, int height) = 0;
};

// Called after each frame with the output size; false stops the run without an error.
using captureProgress = std::function<bool(int width, int height)>;

struct captureTiming {
  std::chrono::milliseconds firstFrame{7000};  // no picture by then ends the run
};

// The run proper (the platform has made `source`). Returns the error, or OK when cancelled or
// stopped by the callback.
base::Status runCapture(const std::shared_ptr<base::Context>& ctx, captureSource& source, int height, int fps,
                        uint8_t* out, size_t outSize, const captureProgress& progress, ackQueue& ack,
                        const captureTiming& timing = {});

// The engine for a listed target on this platform.
base::Status runNativeCapture(const std::shared_ptr<base::Context>& ctx, const captureTarget& target, int height,
                              int fps, uint8_t* out, size_t outSize, const captureProgress& progress,
                              ackQueue& ack);

}  // namespace desktop
