#pragma once
// The embedded web client on the router: the page with its style sheet, module scripts and
// module preloads referring to content-addressed paths, the versioned files (cached for a
// year), the static files (revalidated) and the catch-all.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "server/http/router.h"

namespace http {

// A read-only folder: the bytes of the file called `name` ("main.js", "sounds/join.wav"),
// or nullopt when there is none. The bytes must stay valid for the life of the process.
using WebFolder = std::function<std::optional<std::string_view>(std::string_view name)>;

// The files the page and the modules refer to by fixed path: the style sheet and every
// module of the client (`main.js` is the page's entry).
inline constexpr std::string_view kVersionedFiles[] = {
    "style.css", "main.js", "util.js", "page.js", "state.js", "voice.js", "camera.js",
    "capture.js", "ping.js", "screen-viewer.js", "account.js", "rooms.js", "chat.js",
    "call.js", "sidebar.js", "preferences.js", "preference-pages.js",
    "server-settings.js", "voice-list.js", "participant-menu.js", "social.js", "presence.js"};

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

// "/assets/<first 12 bytes of SHA-256 as 24 hex>/<name>": the path of a file that imports
// nothing.
std::string versionedPath(std::string_view name, std::string_view bytes);

// The relative module specifiers ("./x.js" -> "x.js") of a script's static `import … from`,
// `export … from` and `import '…'` statements, each starting a line, in order of appearance.
std::vector<std::string> moduleImports(std::string_view script);

// A versioned file as served.
struct VersionedFile {
  std::string name;
  std::string path;  // "/assets/<hash>/<name>"
  std::string body;  // a module's imports point to the versioned paths
  std::vector<std::string> imports;  // what it imports, directly or not, nearest first
};

// Versions `names` (each must exist in `web`). A module's hash covers its own bytes and the
// bytes of every module it imports, directly or not (imports may form cycles), so changing
// a module gives a new path to it and to every module that reaches it. A file that imports
// nothing keeps versionedPath(name, bytes). Fails when a module imports a file not in `names`.
base::Status versionFiles(const WebFolder& web, const std::vector<std::string_view>& names,
                          std::vector<VersionedFile>& out);

// The content type served for a file name.
std::string_view contentTypeFor(std::string_view name);

// Registers every route of the web client on `router`. Fails when index.html or a
// versioned file is missing from `web`, or a module imports a file that is not versioned.
base::Status serveWebAssets(Router& router, const WebFolder& web);

}  // namespace http
