/*
 * Makes bcrypt settings and hashes with the system's crypt library and reports each failure as an
 * empty string, which callers must test for.
 */
#include "server/accounts/bcrypt.h"

#include <crypt.h>

#include <memory>

namespace accounts::bcrypt {

std::string makeSetting(int cost, const uint8_t (&salt)[16]) {
  if (cost < 4 || cost > 31) return {};
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (!crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), reinterpret_cast<const char*>(salt),
                        sizeof salt, setting, sizeof setting))
    return {};
  return setting;
}

std::string hash(std::string_view password, std::string_view setting) {
  // Both texts reach crypt as C strings, so a zero byte would silently cut them short.
  if (password.find('\0') != std::string_view::npos || setting.find('\0') != std::string_view::npos) return {};
  if (setting.size() < 4 || setting[0] != '$' || setting[1] != '2' ||
      (setting[2] != 'a' && setting[2] != 'b' && setting[2] != 'y') || setting[3] != '$')
    return {};  // crypt would accept other schemes
  auto data = std::make_unique<crypt_data>();  // large; zeroed by value-initialisation
  std::string phrase(password);
  std::string s(setting);
  const char* out = crypt_rn(phrase.c_str(), s.c_str(), data.get(), sizeof(crypt_data));
  // A null result or a text starting with "*" is a failure, and neither may pass for a hash.
  if (!out || out[0] == '*') return {};
  return out;
}

}  // namespace accounts::bcrypt
