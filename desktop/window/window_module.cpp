/*
 * Turns the system loader's error text into one Portuguese line that tells the user what to
 * install. windowLoadProblem flattens the text, takes what stands before the "cannot open" phrase
 * as a file name, and asks packageOf for the Debian package. If the missing file is the module
 * itself, or the error is of another kind, the line carries the whole loader text and suggests
 * reinstalling.
 */
#include "desktop/window/window_module.h"

#include <string_view>

namespace desktop {
namespace {

// The Debian package that provides a library the window module links.
std::string_view packageOf(std::string_view library) {
  static constexpr std::pair<std::string_view, std::string_view> kPackages[] = {
      {"libwebkit2gtk-4.1.so", "libwebkit2gtk-4.1-0"},
      {"libjavascriptcoregtk-4.1.so", "libjavascriptcoregtk-4.1-0"},
      {"libgtk-3.so", "libgtk-3-0"},
      {"libgdk-3.so", "libgtk-3-0"},
      {"libgdk_pixbuf-2.0.so", "libgdk-pixbuf-2.0-0"},
      {"libsoup-3.0.so", "libsoup-3.0-0"},
      {"libcairo.so", "libcairo2"},
      {"libcairo-gobject.so", "libcairo-gobject2"},
      {"libpango-1.0.so", "libpango-1.0-0"},
      {"libglib-2.0.so", "libglib2.0-0"},
      {"libgobject-2.0.so", "libglib2.0-0"},
      {"libgio-2.0.so", "libglib2.0-0"},
      {"libX11.so", "libx11-6"},
      {"libXrandr.so", "libxrandr2"},
      {"libXext.so", "libxext6"},
  };
  for (const auto& [prefix, package] : kPackages) {
    // The prefix must end the name or be followed by a dot, so "libgtk-3.so.0" matches
    // "libgtk-3.so" and any version suffix is accepted.
    if (library.substr(0, prefix.size()) == prefix &&
        (library.size() == prefix.size() || library[prefix.size()] == '.'))
      return package;
  }
  return {};
}

std::string oneLine(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

}  // namespace

std::string windowLoadProblem(const std::string& path, const std::string& loaderError) {
  static constexpr std::string_view kCannotOpen = ": cannot open shared object file";
  std::string error = oneLine(loaderError);
  // For "libgtk-3.so.0: cannot open shared object file: ..." the name is "libgtk-3.so.0". A name
  // equal to `path` is the module, not a dependency.
  if (size_t at = error.find(kCannotOpen); at != std::string::npos && error.compare(0, at, path) != 0) {
    std::string library = error.substr(0, at);
    std::string_view package = packageOf(library);
    if (!package.empty()) {
      return "janela indisponível: falta a biblioteca " + library + "; instale o pacote " + std::string(package) +
             " (apt install tarvelo traz todas) ou use --no-open";
    }
    return "janela indisponível: falta a biblioteca " + library +
           "; instale as dependências do pacote tarvelo (apt install tarvelo) ou use --no-open";
  }
  return "janela indisponível: " + path + " não carrega (" + error + "); reinstale o pacote tarvelo ou use --no-open";
}

}  // namespace desktop
