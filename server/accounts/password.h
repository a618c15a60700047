#pragma once
// Password hashing with bcrypt (server/accounts/bcrypt.h). Both calls are slow on purpose
// (cost 12 takes a good fraction of a second): never call them while holding a lock.
#include <string>
#include <string_view>

#include "base/status.h"

namespace accounts {

// A cost-12 hash of a password nobody uses; compared against for unknown e-mails so
// that the reply takes as long as for a wrong password.
inline constexpr std::string_view kUnknownAccountHash =
    "$2b$12$EptUyhWmJm1hY05A3k.tV.p95oB6dx8tsPEs2arUyPKmVBlyGPjNi";

// A new "$2b$" hash of `password` (at most 72 bytes are significant). Fails for a
// password holding a zero byte, which bcrypt cannot see past.
base::Status hashPassword(std::string_view password, int cost, std::string& hash);

// True when `password` matches `hash` ("$2a$", "$2b$" or "$2y$").
bool checkPassword(std::string_view password, std::string_view hash);

}  // namespace accounts
