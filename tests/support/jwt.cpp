/*
 * Splits a token at its dots and decodes the three parts; the signature and claims checks then
 * work on the stored result. A token that fails a step comes back with wellFormed false and empty
 * strings.
 */
#include "tests/support/jwt.h"

#include <boost/json/parse.hpp>

#include "base/codec.h"
#include "base/crypto.h"

namespace support {

Jwt decodeJwt(const std::string& token) {
  Jwt j;
  auto dot1 = token.find('.');
  // Without a first dot, dot2 becomes npos too, so one test covers both.
  auto dot2 = dot1 == std::string::npos ? dot1 : token.find('.', dot1 + 1);
  if (dot2 == std::string::npos || token.find('.', dot2 + 1) != std::string::npos) return j;
  if (token.find_first_of("=+/") != std::string::npos) return j;
  auto h = base::base64UrlDecode(token.substr(0, dot1));
  auto p = base::base64UrlDecode(token.substr(dot1 + 1, dot2 - dot1 - 1));
  auto s = base::base64UrlDecode(token.substr(dot2 + 1));
  if (!h || !p || !s) return j;
  j.wellFormed = true;
  j.header = *h;
  j.payload = *p;
  j.signature = *s;
  // Kept undecoded because the MAC is computed over the encoded text.
  j.signedPart = token.substr(0, dot2);
  return j;
}

bool Jwt::signedWith(const std::string& secret) const {
  if (!wellFormed) return false;
  base::Digest mac = base::hmacSha256(secret, signedPart);
  return signature == base::digestBytes(mac);
}

boost::json::value Jwt::claims() const {
  // With an error code, bad JSON is reported rather than thrown.
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(payload, ec);
  return ec ? boost::json::value() : v;
}

}  // namespace support
