/*
 * Opens no window: ignores the URL and options and returns an error.
 */
#include "desktop/window/open_window.h"

namespace desktop {

base::Status openWindow(const std::string& url, const OpenWindowOptions& options) {
  return base::Status::Error("Não foi possível abrir a janela do Tarvelo");
}

}  // namespace desktop
