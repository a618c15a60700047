/*
 * Checks JSON text and hands back the source bytes of its parts instead of building a tree.
 * Scanner moves one index forward through the grammar, and rawValue() uses it to find where a
 * value ends. rawObject() and rawArray() first validate the whole text, then split off one level
 * of members; nested containers stay raw and need another call. Views from rawValue() and
 * rawArray() point into the caller's text, which must outlive them, while keys and rawString()
 * results are decoded copies.
 */
#include "server/media/raw_json.h"

#include "base/json.h"
#include "base/text.h"

#include <cstdint>

namespace media {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// After a method returns false the index may stand anywhere inside the bad value, so the scan has
// to be given up.
class Scanner {
 public:
  explicit Scanner(std::string_view t) : t_(t) {}

  void skipSpace() {
    while (i_ < t_.size() && isSpace(t_[i_])) ++i_;
  }
  size_t pos() const { return i_; }
  bool atEnd() const { return i_ >= t_.size(); }
  // Zero at the end matches no character of the grammar, so the callers need no bounds check of
  // their own.
  char peek() const { return i_ < t_.size() ? t_[i_] : '\0'; }

  // Scans one value starting at the current position (no leading space). `depth` is the
  // number of arrays and objects around it.
  bool value(int depth) {
    if (atEnd()) return false;
    switch (t_[i_]) {
      // The outermost container has depth 0, so at most kMaxJSONDepth containers can nest; this
      // bounds the recursion through object() and array().
      case '{': return depth < base::kMaxJSONDepth && object(depth);
      case '[': return depth < base::kMaxJSONDepth && array(depth);
      case '"': return string(nullptr);
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: return number();
    }
  }

  // Scans a string, decoding it into `out` when given.
  bool string(std::string* out) {
    if (peek() != '"') return false;
    ++i_;
    while (i_ < t_.size()) {
      // Where char is signed, UTF-8 bytes from 0x80 up would be negative and fail the control
      // character test below without this cast.
      unsigned char c = static_cast<unsigned char>(t_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c < 0x20) return false;
      if (c != '\\') {
        if (out) out->push_back(static_cast<char>(c));
        ++i_;
        continue;
      }
      ++i_;
      if (atEnd()) return false;
      char e = t_[i_++];
      switch (e) {
        case '"': if (out) out->push_back('"'); break;
        case '\\': if (out) out->push_back('\\'); break;
        case '/': if (out) out->push_back('/'); break;
        case 'b': if (out) out->push_back('\b'); break;
        case 'f': if (out) out->push_back('\f'); break;
        case 'n': if (out) out->push_back('\n'); break;
        case 'r': if (out) out->push_back('\r'); break;
        case 't': if (out) out->push_back('\t'); break;
        case 'u': {
          uint32_t cp;
          if (!hex4(cp)) return false;
          if (cp >= 0xD800 && cp < 0xDC00 && i_ + 1 < t_.size() && t_[i_] == '\\' && t_[i_ + 1] == 'u') {
            size_t save = i_;
            i_ += 2;
            uint32_t lo;
            if (!hex4(lo)) return false;
            if (lo >= 0xDC00 && lo < 0xE000) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            } else {
              i_ = save;
              cp = 0xFFFD;
            }
          } else if (cp >= 0xD800 && cp < 0xE000) {
            // A surrogate without its partner is no character, so it is replaced and the string
            // stays valid.
            cp = 0xFFFD;
          }
          if (out) base::appendUTF8(*out, cp);
          break;
        }
        default:
          return false;
      }
    }
    return false;
  }

 private:
  bool literal(std::string_view word) {
    if (t_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  bool digits() {
    size_t start = i_;
    while (i_ < t_.size() && t_[i_] >= '0' && t_[i_] <= '9') ++i_;
    return i_ > start;
  }

  bool number() {
    if (peek() == '-') ++i_;
    // A leading zero ends the integer part: in "01" only "0" is taken, and the "1" left over makes
    // the enclosing container or wholeValue() fail.
    if (peek() == '0') {
      ++i_;
    } else if (peek() >= '1' && peek() <= '9') {
      digits();
    } else {
      return false;
    }
    if (peek() == '.') {
      ++i_;
      if (!digits()) return false;
    }
    if (peek() == 'e' || peek() == 'E') {
      ++i_;
      if (peek() == '+' || peek() == '-') ++i_;
      if (!digits()) return false;
    }
    return true;
  }

  bool object(int depth) {
    ++i_;  // '{'
    skipSpace();
    if (peek() == '}') {
      ++i_;
      return true;
    }
    for (;;) {
      skipSpace();
      // A key is required after each comma too, so {"a":1,} is refused.
      if (!string(nullptr)) return false;
      skipSpace();
      if (peek() != ':') return false;
      ++i_;
      skipSpace();
      if (!value(depth + 1)) return false;
      skipSpace();
      if (peek() == ',') {
        ++i_;
        continue;
      }
      if (peek() == '}') {
        ++i_;
        return true;
      }
      return false;
    }
  }

  bool array(int depth) {
    ++i_;  // '['
    skipSpace();
    if (peek() == ']') {
      ++i_;
      return true;
    }
    for (;;) {
      skipSpace();
      // After a trailing comma, value() meets the bracket, falls through to number() and fails, so
      // [1,] is refused.
      if (!value(depth + 1)) return false;
      skipSpace();
      if (peek() == ',') {
        ++i_;
        continue;
      }
      if (peek() == ']') {
        ++i_;
        return true;
      }
      return false;
    }
  }

  bool hex4(uint32_t& cp) {
    // Checked once for all four digits, so the loop can read without further tests. cp is
    // meaningful only when the result is true.
    if (i_ + 4 > t_.size()) return false;
    cp = 0;
    for (int k = 0; k < 4; ++k) {
      char c = t_[i_++];
      cp <<= 4;
      if (c >= '0' && c <= '9') cp |= static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') cp |= static_cast<uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') cp |= static_cast<uint32_t>(c - 'A' + 10);
      else return false;
    }
    return true;
  }

  std::string_view t_;
  size_t i_ = 0;
};

// The single value of `text`, surrounding white space allowed; empty when invalid.
std::string_view wholeValue(std::string_view text) {
  std::string_view rest;
  std::string_view v = rawValue(text, &rest);
  // Even the shortest valid value has one byte, so an empty view can stand for failure.
  if (v.empty()) return v;
  for (char c : rest) {
    if (!isSpace(c)) return {};
  }
  return v;
}

}  // namespace

// Only the front of the text is checked: "12 x" gives "12" with " x" as rest. On failure rest is
// left untouched, and what follows a value is for the caller to judge.
std::string_view rawValue(std::string_view text, std::string_view* rest) {
  Scanner s(text);
  s.skipSpace();
  size_t start = s.pos();
  if (!s.value(0)) return {};
  if (rest) *rest = text.substr(s.pos());
  return text.substr(start, s.pos() - start);
}

// Members keep their order and duplicate keys are all kept. Validating everything first means that
// malformed text adds no members to out.
bool rawObject(std::string_view text, std::vector<RawMember>& out) {
  out.clear();
  std::string_view v = wholeValue(text);
  if (v.empty() || v.front() != '{') return false;
  // The value is known valid: walk it member by member.
  std::string_view body = v.substr(1);
  Scanner walk(body);
  walk.skipSpace();
  if (walk.peek() == '}') return true;
  for (;;) {
    walk.skipSpace();
    RawMember m;
    if (!walk.string(&m.key)) return false;
    walk.skipSpace();
    if (walk.peek() != ':') return false;
    // For {"a": 1,"b":2} the first round has after = ' 1,"b":2}', raw = '1' and rest = ',"b":2}';
    // the next round starts behind that comma.
    std::string_view after = body.substr(walk.pos() + 1);
    std::string_view rest;
    m.raw = rawValue(after, &rest);
    if (m.raw.empty()) return false;
    out.push_back(std::move(m));
    body = rest;
    walk = Scanner(body);
    walk.skipSpace();
    char c = walk.peek();
    if (c == '}') return true;
    if (c != ',') return false;
    body = body.substr(walk.pos() + 1);
    walk = Scanner(body);
  }
}

bool rawArray(std::string_view text, std::vector<std::string_view>& out) {
  out.clear();
  std::string_view v = wholeValue(text);
  if (v.empty() || v.front() != '[') return false;
  std::string_view body = v.substr(1);
  Scanner walk(body);
  walk.skipSpace();
  if (walk.peek() == ']') return true;
  for (;;) {
    std::string_view rest;
    // rawValue() skips leading space itself, so body may begin with white space after a comma.
    std::string_view e = rawValue(body, &rest);
    if (e.empty()) return false;
    out.push_back(e);
    body = rest;
    walk = Scanner(body);
    walk.skipSpace();
    char c = walk.peek();
    if (c == ']') return true;
    if (c != ',') return false;
    body = body.substr(walk.pos() + 1);
    walk = Scanner(body);
  }
}

bool rawString(std::string_view text, std::string& out) {
  out.clear();
  std::string_view v = wholeValue(text);
  if (v.empty() || v.front() != '"') return false;
  // wholeValue() has only checked the string; this second scan decodes its escapes into out,
  // without the quotes.
  Scanner s(v);
  return s.string(&out);
}

}  // namespace media
