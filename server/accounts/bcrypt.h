#pragma once
// The bcrypt primitive: libxcrypt on POSIX (bcrypt_posix.cpp), the vendored OpenBSD-derived
// copy in third_party/bcrypt on Windows (bcrypt_win.cpp). Slow on purpose: never call it
// while holding a lock.
#include <cstdint>
#include <string>
#include <string_view>

namespace accounts::bcrypt {

// A "$2b$" setting ("$2b$12$" and 22 salt characters) for `cost` (4..31) and 16 salt bytes;
// empty when the cost is out of range.
std::string makeSetting(int cost, const uint8_t (&salt)[16]);

// The 60-character hash of `password` under `setting` ("$2a$", "$2b$" or "$2y$", two cost
// digits, "$", 22 salt characters, optionally followed by the rest of a stored hash);
// empty when the setting is malformed or the password holds a zero byte.
std::string hash(std::string_view password, std::string_view setting);

}  // namespace accounts::bcrypt
