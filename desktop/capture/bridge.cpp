/*
 * Lets a web page run one screen capture at a time. Page commands enter through receive(), which
 * checks the token and the page's origin; start() then shares a buffer with the page and runs the
 * engine on a detached thread. That thread queues events in the session and wakes the window
 * thread, whose dispatch() passes them on to the page. Cancelling only asks the run to stop: the
 * session stays in place, and blocks a new start, until dispatch() takes its final event.
 */
#include "desktop/capture/bridge.h"

#include <algorithm>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/url/parse.hpp>
#include <thread>

#include "base/json.h"
#include "base/random.h"

namespace desktop {
namespace {

struct parsedOrigin {
  bool ok = false;
  std::string scheme, host;  // lower case; host with any port
};

// Scheme and host ignore case, so both are lowered before comparison: "Example.COM:8443" becomes
// "example.com:8443". Path and query are dropped. `ok` stays false when the text doesn't parse.
parsedOrigin parseOrigin(std::string_view url) {
  parsedOrigin p;
  auto u = boost::urls::parse_uri_reference(url);
  if (!u) return p;
  p.scheme = std::string(u->scheme());
  std::string host(u->encoded_host_and_port());
  for (auto* s : {&p.scheme, &host})
    for (auto& c : *s) c = char(std::tolower(static_cast<unsigned char>(c)));
  p.host = host;
  p.ok = true;
  return p;
}

}  // namespace

// Multiplies before dividing, because 16 / 9 alone is 1 in integers. Height 720 gives width 1280
// and 3,686,400 bytes; 1080 gives 1920 and 8,294,400.
size_t captureBufferSize(int height) { return size_t(height) * size_t(height * 16 / 9) * 4; }

nativeCaptureBridge::nativeCaptureBridge(bridgeHost& host, std::string origin, std::string token,
                                         captureRunner runner)
    : host_(host),
      link_(std::make_shared<hostLink>()),
      origin_(std::move(origin)),
      token_(std::move(token)),
      runner_(std::move(runner)) {
  link_->host = &host_;
}

// The detached thread may outlive the bridge. Taking the link's lock waits for a notify() in
// progress, and clearing the host makes later ones return false.
nativeCaptureBridge::~nativeCaptureBridge() {
  cancel();
  std::lock_guard lock(link_->mu);
  link_->host = nullptr;
}

std::unique_ptr<nativeCaptureBridge> newNativeCaptureBridge(bridgeHost& host, const std::string& url,
                                                            const std::string& publicInstance,
                                                            captureRunner runner) {
  // An exact text match, stricter than the origin comparison in trustedPage().
  if (url != publicInstance) return nullptr;
  return std::make_unique<nativeCaptureBridge>(host, url, base::desktopToken(), std::move(runner));
}

// Asks for the current URL on each call, since the page may have navigated since the last one.
bool nativeCaptureBridge::trustedPage() {
  std::string source = host_.source();
  if (source.empty()) return false;
  auto page = parseOrigin(source);
  auto trusted = parseOrigin(origin_);
  if (!page.ok || !trusted.ok) return false;
  return page.scheme == trusted.scheme && page.host == trusted.host;
}

// Values must already be JSON text: strings come quoted, numbers and lists go in as they are.
// Sorting gives a fixed key order, such as {"id":"7","nativeCapture":true,"type":"ended"}.
void nativeCaptureBridge::send(std::vector<std::pair<std::string, std::string>> fields) {
  fields.emplace_back("nativeCapture", "true");
  std::sort(fields.begin(), fields.end());
  std::string json = "{";
  for (size_t i = 0; i < fields.size(); i++) {
    if (i) json += ",";
    json += base::quoteJSON(fields[i].first) + ":" + fields[i].second;
  }
  json += "}";
  host_.postJSON(json);
}

void nativeCaptureBridge::receive(const std::string& text) {
  // Cheap tests that drop unrelated messages before parsing. The token could appear anywhere in
  // the text, so the parsed field is compared again below.
  if (text.size() > kMessageLimit || text.find(token_) == std::string::npos) return;
  if (!trustedPage()) return;
  auto value = base::parseFirst(text);
  if (!value) return;
  nativeCaptureCommand command;
  base::ObjectReader r(*value);
  r.get("token", command.Token);
  r.get("action", command.Action);
  r.get("id", command.ID);
  r.get("target", command.Target);
  r.get("height", command.Height);
  r.get("fps", command.FPS);
  if (!r.ok() || r.isNull()) return;
  if (command.Token != token_) return;

  if (command.Action == "list") {
    // Kept because the page gets only labels and kinds and later names a target by its position in
    // this list.
    targets_ = host_.listTargets();
    std::string list = "[";
    for (size_t i = 0; i < targets_.size(); i++) {
      if (i) list += ",";
      list += "{\"label\":" + base::quoteJSON(targets_[i].Label) + ",\"kind\":" + base::quoteJSON(targets_[i].Kind) + "}";
    }
    list += "]";
    send({{"type", "\"targets\""}, {"id", base::quoteJSON(command.ID)}, {"targets", list}});
  } else if (command.Action == "start") {
    auto st = start(command);
    if (!st.ok())
      send({{"type", "\"ended\""}, {"id", base::quoteJSON(command.ID)}, {"error", base::quoteJSON(st.message())}});
  } else if (command.Action == "stop") {
    // The id check keeps a late stop for an earlier session from ending the current one.
    if (session_ && session_->id == command.ID) session_->ctx->cancel();
  } else if (command.Action == "ack") {
    // The queue holds one ack; a second is dropped rather than blocking the window thread.
    if (session_ && session_->id == command.ID) session_->ack.tryPut({});
  }
}

base::Status nativeCaptureBridge::start(const nativeCaptureCommand& c) {
  if (session_) return base::Status::Error("Ainda há uma captura sendo encerrada");
  // The target must be an index into the last list; after cancel() that list is empty, so a new
  // "list" has to come first.
  if (c.ID.empty() || c.ID.size() > kIDLimit || c.Target < 0 || c.Target >= int64_t(targets_.size()))
    return base::Status::Error("Escolha novamente a fonte da transmissão");
  if ((c.Height != 720 && c.Height != 1080) || (c.FPS != 15 && c.FPS != 30 && c.FPS != 60))
    return base::Status::Error("Qualidade de captura inválida");
  captureTarget target = targets_[size_t(c.Target)];
  int height = int(c.Height), fps = int(c.FPS);

  uint32_t code = 0;
  auto buffer = host_.createBuffer(captureBufferSize(height), code);
  if (!buffer) return base::Status::Error(withCode("Não foi possível reservar a memória de captura", code));
  uint8_t* memory = host_.memory(*buffer);
  if (!memory) {
    host_.release(buffer);
    return base::Status::Error("Não foi possível abrir a memória de captura");
  }
  // Delivered before the engine starts, so the page is handed the buffer, tagged with the session
  // id, ahead of the first frame message.
  code = host_.deliver(buffer, "{\"tarveloCapture\":" + base::quoteJSON(c.ID) + "}");
  if (code != 0) {
    host_.release(buffer);
    return base::Status::Error(withCode("Não foi possível entregar a imagem à janela do app", code));
  }

  auto s = std::make_shared<session>();
  s->id = c.ID;
  s->buffer = buffer;
  s->ctx = base::Context::background()->withCancel();
  session_ = s;

  auto link = link_;
  size_t size = buffer->size();
  // Captures the session and the link by shared pointer instead of `this`, so both survive the
  // bridge.
  std::thread([s, link, runner = runner_, target, height, fps, memory, size] {
    auto progress = [&](int w, int h) {
      // Waits while two events are queued, which holds the engine back until dispatch() catches
      // up.
      s->events.put({w, h, base::Status::OK(), false});
      return link->notify();
    };
    base::Status err = runner(s->ctx, target, height, fps, memory, size, progress, s->ack);
    // Always the last event, put after the runner has returned.
    s->events.put({0, 0, err, true});
    link->notify();
  }).detach();
  return base::Status::OK();
}

void nativeCaptureBridge::dispatch() {
  if (!session_) return;
  // This copy keeps the session alive after session_ is reset below.
  auto s = session_;
  while (auto event = s->events.tryTake()) {
    if (!event->done) {
      if (trustedPage()) {
        send({{"type", "\"frame\""}, {"id", base::quoteJSON(s->id)}, {"width", std::to_string(event->width)},
              {"height", std::to_string(event->height)}});
      } else {
        // The page has moved elsewhere: the frame is not announced and the run is cancelled, but
        // draining goes on to reach the final event.
        s->ctx->cancel();
      }
      continue;
    }
    // The runner has returned by now, so it no longer writes to the buffer.
    host_.release(s->buffer);
    session_.reset();
    if (trustedPage()) {
      std::vector<std::pair<std::string, std::string>> fields{{"type", "\"ended\""}, {"id", base::quoteJSON(s->id)}};
      if (!event->err.ok()) fields.emplace_back("error", base::quoteJSON(event->err.message()));
      send(std::move(fields));
    }
    return;
  }
}

// Returns without waiting for the run to end.
void nativeCaptureBridge::cancel() {
  targets_.clear();
  if (session_) session_->ctx->cancel();
}

}  // namespace desktop
