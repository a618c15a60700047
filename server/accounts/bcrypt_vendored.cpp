#include "server/accounts/bcrypt_vendored.h"

#include <cstring>

#include "third_party/bcrypt/node_blf.h"

namespace accounts::bcrypt_vendored {

namespace {

constexpr std::string_view kAlphabet = "./ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// "$2?$NN$" + 22 salt characters, optionally followed by the 31 hash characters of a
// stored hash.
bool wellFormed(std::string_view s) {
  if (s.size() < 29 || s[0] != '$' || s[1] != '2' || (s[2] != 'a' && s[2] != 'b' && s[2] != 'y') ||
      s[3] != '$' || s[6] != '$')
    return false;
  if (s[4] < '0' || s[4] > '9' || s[5] < '0' || s[5] > '9') return false;
  int cost = (s[4] - '0') * 10 + (s[5] - '0');
  if (cost < 4 || cost > 31) return false;
  for (size_t i = 7; i < 29; i++)
    if (kAlphabet.find(s[i]) == std::string_view::npos) return false;
  return true;
}

}  // namespace

std::string makeSetting(int cost, const uint8_t (&salt)[16]) {
  if (cost < 4 || cost > 31) return {};
  char out[64] = {};
  uint8_t seed[16];
  std::memcpy(seed, salt, sizeof seed);
  bcrypt_gensalt('b', static_cast<u_int8_t>(cost), seed, out);
  return std::string(out);
}

std::string hash(std::string_view password, std::string_view setting) {
  if (password.find('\0') != std::string_view::npos || !wellFormed(setting)) return {};
  const char minor = setting[2];
  // $2y$ is $2b$ under another name.
  std::string salt(setting.substr(0, 29));
  if (minor == 'y') salt[2] = 'b';
  // bcrypt reads at most 72 key bytes; longer input changes nothing but would wrap the
  // copy's one-byte $2a$ length.
  std::string key(password.substr(0, 72));
  char out[128] = {};
  ::bcrypt(key.c_str(), key.size(), salt.c_str(), out);
  std::memset(key.data(), 0, key.size());
  std::string result(out);
  if (result.size() != 60) return {};
  result[2] = minor;
  return result;
}

}  // namespace accounts::bcrypt_vendored
