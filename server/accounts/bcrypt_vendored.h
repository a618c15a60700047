#pragma once
// bcrypt through the vendored copy in third_party/bcrypt (see its README). Built on every
// system: the Windows build hashes with it, the Linux tests compare it with libxcrypt.
#include <cstdint>
#include <string>
#include <string_view>

namespace accounts::bcrypt_vendored {

std::string makeSetting(int cost, const uint8_t (&salt)[16]);
std::string hash(std::string_view password, std::string_view setting);

}  // namespace accounts::bcrypt_vendored
