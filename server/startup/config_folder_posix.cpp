/*
 * Takes the configuration folder from XDG_CONFIG_HOME, or from HOME when that is empty; a relative
 * XDG_CONFIG_HOME yields an empty string, not the fallback.
 */
#include "server/startup/startup.h"

namespace startup {

std::string userConfigFolder(const EnvLookup& env) {
  std::string xdg = env("XDG_CONFIG_HOME");
  if (!xdg.empty()) return xdg[0] == '/' ? xdg : std::string();
  std::string home = env("HOME");
  if (home.empty()) return {};
  return home.back() == '/' ? home + ".config" : home + "/.config";
}

}  // namespace startup
