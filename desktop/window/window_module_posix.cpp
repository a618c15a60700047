// Linux: the window lives in tarvelo-window.so, loaded on first use.
#include <dlfcn.h>

#include <filesystem>
#include <vector>

#include "desktop/window/window_module.h"
#include "desktop/window/window_module_abi.h"

namespace desktop {
namespace {

// Set once by loadWindowLayer on the main thread; the module stays loaded for good.
windowModuleEntry loadedEntry = nullptr;

// Beside the executable (a build tree), then the installed library folder
// (/usr/bin/tarvelo -> /usr/lib/tarvelo/).
std::vector<std::filesystem::path> moduleCandidates() {
  // The list is never empty, which the last error in loadWindowLayer relies on when it calls
  // back(). Without a readable /proc/self/exe only the installed path under /usr is tried.
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return {std::filesystem::path("/usr") / TARVELO_WINDOW_MODULE_DIR / kWindowModuleName};
  std::filesystem::path dir = exe.parent_path();
  std::filesystem::path installed = (dir / ".." / TARVELO_WINDOW_MODULE_DIR / kWindowModuleName).lexically_normal();
  return {dir / kWindowModuleName, installed};
}

}  // namespace

base::Status loadWindowLayer() {
  if (loadedEntry != nullptr) return base::Status::OK();
  std::vector<std::filesystem::path> candidates = moduleCandidates();
  // The first candidate that exists decides the result: if it fails to load, its error is returned
  // and the next one is not tried.
  for (const auto& path : candidates) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) continue;
    // RTLD_NOW resolves every function here, so a missing symbol shows up as a load error and not
    // while the window is open. RTLD_LOCAL keeps the module's symbols out of later look-ups by
    // other libraries.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* error = ::dlerror();
      return base::Status::Error(windowLoadProblem(path.string(), error ? error : ""));
    }
    void* entry = ::dlsym(handle, kWindowEntryName);
    if (entry == nullptr) {
      ::dlclose(handle);
      return base::Status::Error("janela indisponível: " + path.string() +
                                 " é de outra versão; instale o pacote tarvelo da mesma versão que tarvelo-server");
    }
    loadedEntry = reinterpret_cast<windowModuleEntry>(entry);
    return base::Status::OK();
  }
  return base::Status::Error("janela indisponível: " + std::string(kWindowModuleName) + " não encontrado (" +
                             candidates.back().string() + "); instale o pacote tarvelo ou use --no-open");
}

base::Status openLoadedWindow(const std::string& url, const OpenWindowOptions& options) {
  if (base::Status s = loadWindowLayer(); !s.ok()) return s;
  // The request only borrows the bytes of `url` and `options`, which both outlive the call.
  windowModuleRequest request{url.data(), url.size(), options.brandPicture.data(), options.brandPicture.size(),
                              options.skipUpdateOnce ? 1 : 0};
  // Zeroed so that a failure without a message leaves error[0] at 0 and gets the general text
  // below.
  char error[1024] = {};
  if (loadedEntry(&request, error, sizeof error) == 0) return base::Status::OK();
  return base::Status::Error(error[0] ? error : "Não foi possível abrir a janela do Tarvelo");
}

}  // namespace desktop
