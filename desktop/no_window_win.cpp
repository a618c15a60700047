// Windows build without its desktop shell yet: the server modes work, window modes
// end with a clear message.
#include "desktop/update/update.h"
#include "desktop/window/open_window.h"

namespace desktop {

void setSkipUpdateOnce(bool) {}

base::Status openWindow(const std::string&, const OpenWindowOptions&) {
  return base::Status::Error("a janela do Tarvelo ainda não existe nesta versão para Windows; use --no-open");
}

}  // namespace desktop
