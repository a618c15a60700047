/*
 * Builds the JavaScript and HTML text that the desktop window hands to its web view. Origins,
 * tokens and the encoded picture pass through jsString before they are joined to fixed script
 * text. urlOrigin yields the origin that captureGlobalScript and frameScript compare with
 * location.origin inside the page. The texts frameScript posts are taken apart by
 * desktopWindow::pageMessage, so the two must change together.
 */
#include "desktop/window/scripts.h"

#include <boost/url/parse.hpp>

#include <cstdio>

#include "base/codec.h"

namespace desktop {

std::string jsString(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size(); i++) {
    // Unsigned, because where char is signed the UTF-8 bytes from 0x80 up would be negative and
    // fall under the c < 0x20 test.
    unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      // Escaped so that a closing script tag in the text cannot end a script element when the
      // literal stands inside HTML.
      case '<': out += "\\u003c"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
          // U+2028 and U+2029 are E2 80 A8 and E2 80 A9 in UTF-8; older JavaScript engines take
          // them for line ends inside a literal.
          out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
          i += 2;
        } else {
          out += char(c);
        }
    }
  }
  out += "\"";
  return out;
}

std::string urlOrigin(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || !parsed->has_authority()) return "";
  std::string scheme(parsed->scheme());
  for (auto& c : scheme) c = char(std::tolower(static_cast<unsigned char>(c)));
  std::string host(parsed->encoded_host_address());
  for (auto& c : host) c = char(std::tolower(static_cast<unsigned char>(c)));
  if (host.empty()) return "";
  if (parsed->host_type() == boost::urls::host_type::ipv6) host = "[" + host + "]";
  std::string origin = scheme + "://" + host;
  if (parsed->has_port() && !parsed->port().empty()) {
    std::string port(parsed->port());
    bool standard = (scheme == "http" && parsed->port_number() == 80) ||
                    (scheme == "https" && parsed->port_number() == 443);
    // Browsers leave the default port out of the origin: https with 443 adds nothing, https with
    // 8443 adds ":8443".
    if (!standard) origin += ":" + std::to_string(parsed->port_number());
  }
  return origin;
}

// defineProperty without further flags also makes the property non-configurable, so page code
// cannot delete or redefine it.
std::string captureGlobalScript(const std::string& origin, const std::string& captureToken) {
  return "(() => {\n"
         "  if (window.top !== window || location.origin !== " + jsString(origin) + ") return;\n"
         "  Object.defineProperty(window, \"tarveloNativeCapture\", { value: " + jsString(captureToken) + " });\n"
         "})();\n";
}

// The load signal goes out before the bar is looked up, so a page with accountScreen but no bar
// still stops the load watchdog. A drag is posted once |dx| + |dy| reaches 5: moves of 3 and 1
// wait, 3 and 2 start it, which keeps small jitters in a click from moving the window.
// ":custom-frame" comes last, when the bar's listeners are in place, because the host answers it
// by showing the bar.
std::string frameScript(const std::string& origin, const std::string& desktopToken) {
  return "(() => {\n"
         "  if (window.top !== window || location.origin !== " + jsString(origin) + ") return;\n"
         "  const desktopToken = " + jsString(desktopToken) + ";\n"
         R"JS(  const post = (text) => {
    try { window.chrome.webview.postMessage(text); } catch (error) {}
  };
  let fullscreen = false;
  document.addEventListener("kvscreenfullscreenchange", () => {
    const viewer = document.getElementById("screenViewer");
    const active = !!viewer && (document.fullscreenElement === viewer || viewer.classList.contains("viewer-expanded"));
    if (active === fullscreen) return;
    fullscreen = active;
    post(desktopToken + (active ? ":fullscreen" : ":windowed"));
  });
  document.addEventListener("DOMContentLoaded", () => {
    document.querySelectorAll(".download-windows").forEach((element) => element.remove());
    if (document.getElementById("accountScreen")) post(desktopToken);
    const bar = document.getElementById("desktopBar");
    const drag = document.getElementById("desktopDrag");
    if (!bar || !drag) return;
    bar.addEventListener("click", (event) => {
      const button = event.target instanceof Element ? event.target.closest("button[data-window-action]") : null;
      if (button) post(desktopToken + ":" + button.getAttribute("data-window-action"));
    });
    drag.addEventListener("dblclick", () => post(desktopToken + ":maximize"));
    drag.addEventListener("pointerdown", (event) => {
      if (event.button !== 0 || event.detail > 1) return;
      const pointer = event.pointerId;
      const startX = event.screenX;
      const startY = event.screenY;
      try { drag.setPointerCapture(pointer); } catch (error) {}
      const end = () => {
        drag.removeEventListener("pointermove", move);
        drag.removeEventListener("pointerup", end);
        drag.removeEventListener("lostpointercapture", end);
      };
      const move = (moved) => {
        if (moved.pointerId !== pointer) return;
        if (Math.abs(moved.screenX - startX) + Math.abs(moved.screenY - startY) < 5) return;
        end();
        try { drag.releasePointerCapture(pointer); } catch (error) {}
        post(desktopToken + ":drag");
      };
      drag.addEventListener("pointermove", move);
      drag.addEventListener("pointerup", end);
      drag.addEventListener("lostpointercapture", end);
    });
    post(desktopToken + ":custom-frame");
  }, { once: true });
})();
)JS";
}

// Base64 lets the PNG bytes travel as script text. The marks are replaced after the picture has
// decoded, so a decoding failure leaves them as they were; a mark the page lacks is filtered out.
std::string brandScript(const std::string& publicInstance, std::string_view png) {
  return "(() => {\n"
         "  if (!String(location.href).startsWith(" + jsString(publicInstance) + ")) return;\n"
         "  const picture = " + jsString(base::base64Encode(png)) + ";\n"
         R"JS(  document.addEventListener("DOMContentLoaded", async () => {
    const places = [[document.querySelector(".brand .mark"), 36], [document.querySelector("#welcome .orb"), 84]]
      .filter(([element]) => element);
    if (!places.length) return;
    try {
      const bytes = Uint8Array.from(atob(picture), (c) => c.charCodeAt(0));
      const bitmap = await createImageBitmap(new Blob([bytes], { type: "image/png" }));
      for (const [element, size] of places) {
        const canvas = document.createElement("canvas");
        canvas.width = size;
        canvas.height = size;
        canvas.setAttribute("aria-hidden", "true");
        canvas.style.display = "block";
        canvas.style.margin = size === 84 ? "auto" : "0";
        canvas.style.flexShrink = "0";
        canvas.getContext("2d").drawImage(bitmap, 0, 0, size, size);
        element.replaceWith(canvas);
      }
      bitmap.close();
    } catch (error) {}
  }, { once: true });
})();
)JS";
}

std::string statusPage(const std::string& text) {
  std::string escaped;
  // A single pass over the input keeps added ampersands from being escaped again. Quotes may stay,
  // as the text lands in element content, not in an attribute.
  for (char c : text) {
    switch (c) {
      case '<': escaped += "&lt;"; break;
      case '>': escaped += "&gt;"; break;
      case '&': escaped += "&amp;"; break;
      default: escaped += c;
    }
  }
  return "<!doctype html><html><head><meta charset=\"utf-8\"></head><body>"
         "<p style=\"font:16px system-ui;margin:24px\">" + escaped + "</p></body></html>";
}

}  // namespace desktop
