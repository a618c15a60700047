#include "server/accounts/address.h"

#include "base/text.h"

namespace accounts {
namespace {

// atext of RFC 5322 plus any byte of a (valid) multi-byte UTF-8 sequence.
bool atext(unsigned char c) {
  if (c >= 0x80) return true;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '/': case '=': case '?': case '^': case '_': case '`': case '{':
    case '|': case '}': case '~':
      return true;
    default:
      return false;
  }
}

// dot-atom-text: 1*atext *("." 1*atext)
bool dotAtom(std::string_view s) {
  if (s.empty()) return false;
  bool atomStart = true;
  for (unsigned char c : s) {
    if (c == '.') {
      if (atomStart) return false;  // leading or doubled dot
      atomStart = true;
    } else if (atext(c)) {
      atomStart = false;
    } else {
      return false;
    }
  }
  return !atomStart;  // no trailing dot
}

// domain-literal without folding white space or obsolete quoted pairs: "[" *dtext "]"
bool domainLiteral(std::string_view s) {
  if (s.size() < 2 || s.front() != '[' || s.back() != ']') return false;
  for (unsigned char c : s.substr(1, s.size() - 2)) {
    bool dtext = (c >= 33 && c <= 90) || (c >= 94 && c <= 126) || c >= 0x80;
    if (!dtext) return false;
  }
  return true;
}

}  // namespace

bool isBareAddress(std::string_view text) {
  if (!base::validUTF8(text)) return false;
  // The local part is a dot-atom, which cannot hold "@", so the first "@" splits.
  size_t at = text.find('@');
  if (at == std::string_view::npos) return false;
  std::string_view local = text.substr(0, at);
  std::string_view domain = text.substr(at + 1);
  if (!dotAtom(local)) return false;
  return dotAtom(domain) || domainLiteral(domain);
}

}  // namespace accounts
