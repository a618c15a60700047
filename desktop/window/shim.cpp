/*
 * Supplies the page script that imitates window.chrome.webview over a WebKit message handler, and
 * builds the calls the host evaluates to reach it. A capture starts with shimBuffer, which
 * allocates an ArrayBuffer and announces it to the page; shimPixels then fills that buffer by id
 * until the page calls releaseBuffer.
 */
#include "desktop/window/shim.h"

namespace desktop {

std::string webviewShimScript() {
  // The script leaves the page alone when the handler is absent or a chrome.webview already
  // exists. Pixels for an unknown or released id are dropped, and a copy stops at the shorter of
  // data and buffer.
  return R"JS((() => {
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tarvelo;
  if (!handler || (window.chrome && window.chrome.webview)) return;
  const target = new EventTarget();
  const buffers = new Map();
  const webview = Object.freeze({
    postMessage: (message) => handler.postMessage(message),
    addEventListener: (type, listener, options) => target.addEventListener(type, listener, options),
    removeEventListener: (type, listener, options) => target.removeEventListener(type, listener, options),
    releaseBuffer: (buffer) => {
      for (const [id, held] of buffers) if (held === buffer) buffers.delete(id);
    },
  });
  window.chrome = Object.assign(window.chrome || {}, { webview });
  Object.defineProperty(window, "__tarveloHost", {
    value: Object.freeze({
      message: (data) => { target.dispatchEvent(new MessageEvent("message", { data })); },
      buffer: (size, additionalData) => {
        const buffer = new ArrayBuffer(size);
        buffers.set(additionalData && additionalData.tarveloCapture, buffer);
        const event = new Event("sharedbufferreceived");
        event.additionalData = additionalData;
        event.getBuffer = () => buffer;
        target.dispatchEvent(event);
      },
      pixels: (id, base64) => {
        const buffer = buffers.get(id);
        if (!buffer) return;
        const bytes = atob(base64);
        const view = new Uint8Array(buffer);
        const n = Math.min(bytes.length, view.length);
        for (let i = 0; i < n; i++) view[i] = bytes.charCodeAt(i);
      },
    }),
  });
})();
)JS";
}

// The JSON is spliced in as a JavaScript expression, so it must be one complete value; listeners
// receive it already parsed as event.data.
std::string shimMessage(const std::string& json) {
  return "window.__tarveloHost && window.__tarveloHost.message(" + json + ");";
}

std::string shimBuffer(size_t size, const std::string& additionalDataJSON) {
  return "window.__tarveloHost && window.__tarveloHost.buffer(" + std::to_string(size) + ", " + additionalDataJSON + ");";
}

// The id must have the same JSON type as tarveloCapture had in shimBuffer, since the Map tells 7
// from "7". Base64 needs no escaping, as its alphabet has no quotes or backslashes.
std::string shimPixels(const std::string& idJSON, const std::string& base64) {
  return "window.__tarveloHost && window.__tarveloHost.pixels(" + idJSON + ", \"" + base64 + "\");";
}

}  // namespace desktop
