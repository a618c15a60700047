#pragma once
// A strict reader for one bare mail address (the bare address form of RFC 5322):
// dot-atom "@" (dot-atom or domain-literal). Display names, angle brackets,
// comments, folding white space and quoted local parts are refused.
#include <string_view>

namespace accounts {

// True when `text` is exactly one bare address with nothing before or after it.
// Non-ASCII UTF-8 is allowed in atoms (RFC 6532).
bool isBareAddress(std::string_view text);

}  // namespace accounts
