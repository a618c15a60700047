/*
 * Creates and checks stored password hashes on top of the bcrypt primitive, whose empty results
 * become an error status or a plain false.
 */
#include "server/accounts/password.h"

#include "base/crypto.h"
#include "base/random.h"
#include "server/accounts/bcrypt.h"

namespace accounts {

base::Status hashPassword(std::string_view password, int cost, std::string& hash) {
  if (password.find('\0') != std::string_view::npos) return base::Status::Error("senha inválida");
  uint8_t random[16];
  base::randomBytes(random, sizeof random);
  std::string setting = bcrypt::makeSetting(cost, random);
  if (setting.empty()) return base::Status::Error("bcrypt indisponível");
  std::string out = bcrypt::hash(password, setting);
  if (out.empty()) return base::Status::Error("bcrypt falhou");
  // The caller's string is written only on success.
  hash = std::move(out);
  return base::Status::OK();
}

bool checkPassword(std::string_view password, std::string_view hash) {
  // Only the bcrypt variants count as stored hashes.
  if (hash.size() != 60 || hash[0] != '$' || hash[1] != '2' ||
      (hash[2] != 'a' && hash[2] != 'b' && hash[2] != 'y') || hash[3] != '$')
    return false;
  bool zeroByte = password.find('\0') != std::string_view::npos;
  // a password with a zero byte still costs one bcrypt run, then fails
  std::string out = bcrypt::hash(zeroByte ? std::string_view("\x01") : password, hash);
  if (out.empty()) return false;
  return base::constantTimeEqual(out, hash) && !zeroByte;
}

}  // namespace accounts
