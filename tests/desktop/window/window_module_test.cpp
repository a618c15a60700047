// The message for a window module that the loader refused.
#include <gtest/gtest.h>

#include "desktop/window/window_module.h"

namespace desktop {
namespace {

// Feeds windowLoadProblem the module's path and a loader error text, then compares the whole
// Portuguese message, so any change of wording fails. The cases cover three outcomes: a missing
// library whose package is named, a missing library that gets only the general install advice, and
// an error about the module itself, which asks for a reinstall.
TEST(WindowLoadProblem, NamesTheMissingLibraryAndItsPackage) {
  // The last three error texts begin with this same path. That sets them apart from a missing
  // library, since the permission case also says "cannot open shared object file".
  const std::string module = "/usr/lib/tarvelo/tarvelo-window.so";
  struct Case {
    std::string loaderError, expected;
  };
  // Both libgtk-3.so.0 and libgdk-3.so.0 expect the package libgtk-3-0, so a package name can't be
  // derived from the library name alone.
  const Case cases[] = {
      {"libwebkit2gtk-4.1.so.0: cannot open shared object file: No such file or directory",
       "janela indisponível: falta a biblioteca libwebkit2gtk-4.1.so.0; instale o pacote libwebkit2gtk-4.1-0 "
       "(apt install tarvelo traz todas) ou use --no-open"},
      {"libgtk-3.so.0: cannot open shared object file: No such file or directory",
       "janela indisponível: falta a biblioteca libgtk-3.so.0; instale o pacote libgtk-3-0 "
       "(apt install tarvelo traz todas) ou use --no-open"},
      {"libgdk-3.so.0: cannot open shared object file: No such file or directory",
       "janela indisponível: falta a biblioteca libgdk-3.so.0; instale o pacote libgtk-3-0 "
       "(apt install tarvelo traz todas) ou use --no-open"},
      {"libXrandr.so.2: cannot open shared object file: No such file or directory",
       "janela indisponível: falta a biblioteca libXrandr.so.2; instale o pacote libxrandr2 "
       "(apt install tarvelo traz todas) ou use --no-open"},
      // A name that only begins like a known one is not taken for it.
      {"libX11-xcb.so.1: cannot open shared object file: No such file or directory",
       "janela indisponível: falta a biblioteca libX11-xcb.so.1; instale as dependências do pacote tarvelo "
       "(apt install tarvelo) ou use --no-open"},
      // The module itself, present but not loadable, and a multi-line text kept on one line.
      {module + ": invalid ELF header",
       "janela indisponível: " + module + " não carrega (" + module +
           ": invalid ELF header); reinstale o pacote tarvelo ou use --no-open"},
      {module + ": cannot open shared object file: Permission denied",
       "janela indisponível: " + module + " não carrega (" + module +
           ": cannot open shared object file: Permission denied); reinstale o pacote tarvelo ou use --no-open"},
      {module + ": undefined symbol:\nwebkit_x",
       "janela indisponível: " + module + " não carrega (" + module +
           ": undefined symbol: webkit_x); reinstale o pacote tarvelo ou use --no-open"},
  };
  // EXPECT_EQ goes on after a mismatch, so the loader text is streamed to tell which case failed.
  for (const auto& c : cases) EXPECT_EQ(windowLoadProblem(module, c.loaderError), c.expected) << c.loaderError;
}

}  // namespace
}  // namespace desktop
