#pragma once
// The native capture bridge between the page and the capture engine. The page posts JSON
// commands ("list", "start", "stop", "ack") carrying the capture token; the bridge answers
// with "targets", "frame" and "ended" messages, hands frames over through one shared buffer
// per session and runs the engine on a thread of its own. Everything but the progress
// callback runs on the window thread.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/status.h"
#include "desktop/capture/channel.h"
#include "desktop/capture/engine.h"
#include "desktop/capture/target.h"
#include "base/context.h"

namespace desktop {

// Memory shared with the page for one session.
class sharedBuffer {
 public:
  virtual ~sharedBuffer() = default;
  virtual size_t size() const = 0;
};

// What the bridge needs of the web view and the window.
class bridgeHost {
 public:
  virtual ~bridgeHost() = default;
  // The web view's current top-level URL (empty when none).
  virtual std::string source() = 0;
  // Posts a JSON object to the page, which receives it parsed as a "message" event's data.
  virtual void postJSON(const std::string& json) = 0;
  // A new buffer of `size` bytes, or null with a failure code.
  virtual std::shared_ptr<sharedBuffer> createBuffer(size_t size, uint32_t& code) = 0;
  // The buffer's memory, or null when it cannot be had.
  virtual uint8_t* memory(sharedBuffer& buffer) = 0;
  // Hands the buffer to the page (read-only) with `additionalData` (JSON); 0 or a failure code.
  virtual uint32_t deliver(const std::shared_ptr<sharedBuffer>& buffer, const std::string& additionalData) = 0;
  // Drops the host's hold on the buffer.
  virtual void release(const std::shared_ptr<sharedBuffer>& buffer) = 0;
  // From the capture thread: asks the window thread to call dispatch(); false when it cannot.
  virtual bool notify() = 0;
  virtual std::vector<captureTarget> listTargets() = 0;
};

struct nativeCaptureEvent {
  int width = 0, height = 0;
  base::Status err;
  bool done = false;
};

struct nativeCaptureCommand {
  std::string Token, Action, ID;
  int64_t Target = 0, Height = 0, FPS = 0;
};

// Runs the engine; by default runNativeCapture.
using captureRunner = std::function<base::Status(const std::shared_ptr<base::Context>&, const captureTarget&, int height,
                                                 int fps, uint8_t* out, size_t outSize, const captureProgress&,
                                                 ackQueue&)>;

class nativeCaptureBridge {
 public:
  inline static constexpr size_t kMessageLimit = 1024;
  inline static constexpr size_t kIDLimit = 70;

  // `host` must outlive the bridge.
  nativeCaptureBridge(bridgeHost& host, std::string origin, std::string token, captureRunner runner);
  ~nativeCaptureBridge();

  const std::string& token() const { return token_; }

  void receive(const std::string& text);
  base::Status start(const nativeCaptureCommand& command);
  void dispatch();
  void cancel();
  bool trustedPage();
  bool active() const { return session_ != nullptr; }

  nativeCaptureBridge(const nativeCaptureBridge&) = delete;
  nativeCaptureBridge& operator=(const nativeCaptureBridge&) = delete;

 private:
  struct session {
    std::string id;
    std::shared_ptr<sharedBuffer> buffer;
    std::shared_ptr<base::Context> ctx;   // cancelled to stop the run
    ackQueue ack{1};
    channel<nativeCaptureEvent> events{2};
  };

  // The capture thread's way to the host; cut when the bridge goes, since a run may still be
  // ending then.
  struct hostLink {
    std::mutex mu;
    bridgeHost* host = nullptr;  // guarded by mu
    bool notify() {
      std::lock_guard lock(mu);
      return host && host->notify();
    }
  };

  void send(std::vector<std::pair<std::string, std::string>> fields);  // key, JSON value

  bridgeHost& host_;
  std::shared_ptr<hostLink> link_;
  std::string origin_;                 // the URL given to openWindow
  std::string token_;                  // the capture token
  captureRunner runner_;
  std::vector<captureTarget> targets_; // from the last "list"
  std::shared_ptr<session> session_;   // running or ending
};

// A bridge only for the default public instance (`url` equal to `publicInstance`).
std::unique_ptr<nativeCaptureBridge> newNativeCaptureBridge(bridgeHost& host, const std::string& url,
                                                            const std::string& publicInstance,
                                                            captureRunner runner = runNativeCapture);

// The shared buffer's size for a height: height × (height × 16 / 9) × 4 bytes.
size_t captureBufferSize(int height);

}  // namespace desktop
