#pragma once
// The embedded web client on the router: the page with its script and style references
// rewritten to content-addressed paths, the versioned files (cached for a year), the
// static files (revalidated) and the catch-all.
#include <functional>
#include <optional>
#include <string_view>

#include "base/status.h"
#include "server/http/router.h"

namespace http {

// A read-only folder: the bytes of the file called `name` ("app.js", "sounds/join.wav"),
// or nullopt when there is none. The bytes must stay valid for the life of the process.
using WebFolder = std::function<std::optional<std::string_view>(std::string_view name)>;

// The files the page refers to by fixed path, in the order their references are rewritten.
inline constexpr std::string_view kVersionedFiles[] = {
    "style.css", "shared.js", "voice.js", "camera.js", "capture.js",
    "ping.js", "screen-viewer.js", "app.js", "settings.js", "social.js"};

// Files served under their own names.
inline constexpr std::string_view kStaticFiles[] = {
    "livekit.js", "livekit-LICENSE.txt", "tarvelo-no-mic.png", "manifest.webmanifest",
    "kv-icon-192.png", "kv-icon-512.png", "voice-dsp/rnnoise-worklet.js",
    "voice-dsp/rnnoise.wasm", "voice-dsp/rnnoise_simd.wasm", "voice-dsp/NOTICE.txt",
    "voice-dsp/LICENSE-RNNoise.txt", "voice-dsp/LICENSE-rnnoise-wasm.txt",
    "voice-dsp/LICENSE-web-noise-suppressor.txt", "sounds/direct-message.wav",
    "sounds/channel-message.wav", "sounds/camera-on.wav", "sounds/camera-off.wav",
    "sounds/deafen.wav", "sounds/incoming-call.wav", "sounds/join.wav", "sounds/leave.wav",
    "sounds/mic-off.wav", "sounds/mic-on.wav", "sounds/peer-join.wav",
    "sounds/screen-start.wav", "sounds/screen-stop.wav", "sounds/undeafen.wav"};

// "/assets/<first 12 bytes of SHA-256 as 24 hex>/<name>".
std::string versionedPath(std::string_view name, std::string_view bytes);

// The content type served for a file name.
std::string_view contentTypeFor(std::string_view name);

// Registers every route of the web client on `router`. Fails when index.html or a
// versioned file is missing from `web`.
base::Status serveWebAssets(Router& router, const WebFolder& web);

}  // namespace http
