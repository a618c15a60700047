#pragma once
// The page side of the host messages on WebKitGTK: window.chrome.webview with postMessage,
// add/removeEventListener ("message", "sharedbufferreceived") and releaseBuffer, over a WebKit
// script-message handler, so pages written for the embedded web view run unchanged.
#include <string>

namespace desktop {

// Name of the script-message handler the shim posts to.
inline constexpr char kMessageHandler[] = "tarvelo";

// Added first to every document.
std::string webviewShimScript();

// Host-to-page calls (run with evaluate-javascript).
std::string shimMessage(const std::string& json);
std::string shimBuffer(size_t size, const std::string& additionalDataJSON);
std::string shimPixels(const std::string& idJSON, const std::string& base64);

}  // namespace desktop
