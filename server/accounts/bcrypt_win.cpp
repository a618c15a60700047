/*
 * Forwards both bcrypt calls unchanged to the vendored implementation, whose checks and
 * empty-string failures therefore apply here too.
 */
#include "server/accounts/bcrypt.h"

#include "server/accounts/bcrypt_vendored.h"

namespace accounts::bcrypt {

std::string makeSetting(int cost, const uint8_t (&salt)[16]) { return bcrypt_vendored::makeSetting(cost, salt); }

std::string hash(std::string_view password, std::string_view setting) {
  return bcrypt_vendored::hash(password, setting);
}

}  // namespace accounts::bcrypt
