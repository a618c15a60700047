#include "server/accounts/password.h"

#include <crypt.h>

#include <cstring>
#include <memory>

#include "base/crypto.h"
#include "base/random.h"

namespace accounts {

base::Status hashPassword(std::string_view password, int cost, std::string& hash) {
  if (password.find('\0') != std::string_view::npos) return base::Status::Error("senha inválida");
  uint8_t random[16];
  base::randomBytes(random, sizeof random);
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (!crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost),
                        reinterpret_cast<const char*>(random), sizeof random, setting,
                        sizeof setting))
    return base::Status::Error("bcrypt indisponível");
  auto data = std::make_unique<crypt_data>();  // large; zeroed by value-initialisation
  std::string phrase(password);
  const char* out = crypt_rn(phrase.c_str(), setting, data.get(), sizeof(crypt_data));
  if (!out || out[0] == '*') return base::Status::Error("bcrypt falhou");
  hash = out;
  return base::Status::OK();
}

bool checkPassword(std::string_view password, std::string_view hash) {
  // Only the bcrypt variants count as stored hashes; crypt would accept other schemes.
  if (hash.size() != 60 || hash[0] != '$' || hash[1] != '2' ||
      (hash[2] != 'a' && hash[2] != 'b' && hash[2] != 'y') || hash[3] != '$')
    return false;
  std::string phrase(password);
  std::string setting(hash);
  auto data = std::make_unique<crypt_data>();
  const char* out = crypt_rn(phrase.c_str(), setting.c_str(), data.get(), sizeof(crypt_data));
  bool zeroByte = password.find('\0') != std::string_view::npos;
  if (!out || out[0] == '*') return false;
  return base::constantTimeEqual(out, hash) && !zeroByte;
}

}  // namespace accounts
