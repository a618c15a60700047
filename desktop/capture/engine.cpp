/*
 * Drives one capture run: it opens the source, fixes the output box once, then on each tick pulls
 * a frame, scales it into the caller's buffer, announces it and waits for its acknowledgement. The
 * box stays the same for the whole run, so a source that changes size is rescaled into it while
 * only the source's own buffers are remade. Cancellation, a false from the progress callback and a
 * failed acknowledgement all end with OK; source failures end with an error.
 */
#include "desktop/capture/engine.h"

namespace desktop {

base::Status runCapture(const std::shared_ptr<base::Context>& ctx, captureSource& source, int height, int fps,
                        uint8_t* out, size_t outSize, const captureProgress& progress, ackQueue& ack,
                        const captureTiming& timing) {
  using clock = std::chrono::steady_clock;
  if (!source.stillAvailable()) return base::Status::Error("A janela escolhida já foi fechada");
  int itemWidth = 0, itemHeight = 0;
  if (auto st = source.open(itemWidth, itemHeight); !st.ok()) return st;
  if (itemWidth < 1 || itemHeight < 1 || itemWidth > kLargestSource || itemHeight > kLargestSource)
    return base::Status::Error("A fonte escolhida tem tamanho incompatível");
  captureBox box = outputBox(itemWidth, itemHeight, height);
  if (outSize < size_t(box.width) * size_t(box.height) * 4)
    return base::Status::Error("A memória de captura é insuficiente");

  const auto period = std::chrono::nanoseconds(1000000000LL / fps);
  auto nextTick = clock::now() + period;
  const auto deadline = clock::now() + timing.firstFrame;
  int recordedWidth = itemWidth, recordedHeight = itemHeight;
  bool delivered = false;

  for (;;) {
    auto now = clock::now();
    if (nextTick > now && ctx->waitFor(nextTick - now)) return base::Status::OK();
    if (ctx->done()) return base::Status::OK();
    nextTick += period;
    // At 25 fps the period is 40 ms; a tick that overran by 100 ms is followed by one 40 ms from
    // now, not by a burst.
    if (nextTick < clock::now()) nextTick = clock::now() + period;  // late ticks are dropped

    if (!source.stillAvailable()) return base::Status::Error("A janela compartilhada foi fechada");
    if (!delivered && clock::now() > deadline)
      return base::Status::Error("A fonte não entregou imagem. Restaure a janela ou escolha outro monitor");

    captureFrame frame;
    bool got = false;
    if (auto st = source.next(frame, got); !st.ok()) return st;
    if (!got) continue;

    bool written = false;
    if (frame.contentWidth > 0 && frame.contentHeight > 0 && frame.textureWidth >= frame.contentWidth &&
        frame.textureHeight >= frame.contentHeight && frame.pixels) {
      copyCapturePixels(out, frame.pixels, frame.length, frame.pitch, frame.contentWidth, frame.contentHeight,
                        box.width, box.height);
      written = true;
    }
    // This must follow the copy, because remaking the buffers may invalidate frame.pixels.
    if (frame.contentWidth > 0 && frame.contentHeight > 0 &&
        (frame.contentWidth != recordedWidth || frame.contentHeight != recordedHeight)) {
      recordedWidth = frame.contentWidth;
      recordedHeight = frame.contentHeight;
      if (auto st = source.resize(recordedWidth, recordedHeight); !st.ok()) return st;
    }
    // A frame without usable pixels can still have triggered the resize above, but it is not
    // announced.
    if (!written) continue;
    if (!progress(box.width, box.height)) return base::Status::OK();
    if (!ack.take(*ctx)) return base::Status::OK();
    delivered = true;
  }
}

}  // namespace desktop
