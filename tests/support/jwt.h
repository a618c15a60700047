#pragma once
// Reads a signed token (header.payload.signature, base64url without padding) for checks.
#include <string>

#include <boost/json/value.hpp>

namespace support {

struct Jwt {
  bool wellFormed = false;  // three parts, each valid unpadded base64url
  std::string header;       // decoded JSON text
  std::string payload;      // decoded JSON text
  std::string signature;    // raw bytes
  std::string signedPart;   // "header.payload" as sent
  // True when the signature is HMAC-SHA256 of the signed part under `secret`.
  bool signedWith(const std::string& secret) const;
  // The payload parsed (null when it is not JSON).
  boost::json::value claims() const;
};

Jwt decodeJwt(const std::string& token);

}  // namespace support
