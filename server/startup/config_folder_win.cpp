#include "server/startup/startup.h"

#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include "base/wide_text.h"

namespace startup {

// The roaming application-data folder (%AppData%); the environment is not consulted.
std::string userConfigFolder(const EnvLookup&) {
  PWSTR path = nullptr;
  std::string out;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &path)) && path) out = base::narrow(path);
  CoTaskMemFree(path);
  return out;
}

}  // namespace startup
