#pragma once
// The body of one stdio answer line, decoded from its Base64 "Body" field ("?" when it is
// not valid Base64).
#include <string>

#include <boost/json/value.hpp>

#include "base/codec.h"

namespace stdio_test {

inline std::string body(const boost::json::value& answer) {
  return base::base64Decode(answer.at("Body").as_string()).value_or("?");
}

}  // namespace stdio_test
