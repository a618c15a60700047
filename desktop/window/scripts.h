#pragma once
// Scripts the window adds to every document it shows, and the helpers that build them.
#include <string>
#include <string_view>

namespace desktop {

// A double-quoted JavaScript string literal of `text` (quotes, backslashes and control
// characters escaped, as well as U+2028/U+2029 and "<").
std::string jsString(std::string_view text);

// The origin a page loaded from `url` reports as location.origin ("https://host[:port]"),
// or empty text when the URL does not parse.
std::string urlOrigin(std::string_view url);

// Defines window.tarveloNativeCapture (read-only) as the capture token, only in the top
// document of `origin`.
std::string captureGlobalScript(const std::string& origin, const std::string& captureToken);

// Window controls, fullscreen relay and load signal for the top document of `origin`.
std::string frameScript(const std::string& origin, const std::string& desktopToken);

// Replaces the brand marks of documents under `publicInstance` with the PNG picture.
std::string brandScript(const std::string& publicInstance, std::string_view png);

// The minimal page shown while the update phase runs.
std::string statusPage(const std::string& text);

}  // namespace desktop
