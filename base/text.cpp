/*
 * Trims, counts, cuts, compares and case-maps UTF-8 text by walking it one code point at a time.
 * The walks share one strict decoder, which reports a bad byte as a unit of size 1, so they keep
 * advancing on broken input. What happens to such a byte depends on the caller: mapping copies it,
 * comparison and sanitizing treat it as U+FFFD, and validation refuses it. The ASCII helpers work
 * on plain bytes instead.
 */
#include "base/text.h"

#include "base/unicode_case.h"
#include "base/unicode_table.h"

#include <cstdint>

namespace base {

namespace {

// Lies above U+10FFFF, so no decoded character can equal it.
constexpr char32_t kInvalid = 0xFFFFFFFF;

// Decodes one code point at s[i]; sets `size` (1 for an invalid byte) and returns
// kInvalid for invalid sequences (overlong forms, surrogates, > U+10FFFF, truncation).
char32_t decode(std::string_view s, size_t i, size_t& size) {
  auto b0 = static_cast<unsigned char>(s[i]);
  size = 1;
  if (b0 < 0x80) return b0;
  size_t n;
  char32_t cp;
  // Bounds for the second byte only. Narrowing them rejects overlong forms (after E0 and F0),
  // surrogates (after ED) and values above U+10FFFF (after F4).
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return kInvalid;
  }
  if (i + n > s.size()) return kInvalid;
  for (size_t k = 1; k < n; k++) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return kInvalid;
    // Each continuation byte adds six bits: C3 A9 gives (3 << 6) | 0x29 = U+00E9.
    cp = (cp << 6) | (b & 0x3F);
  }
  // Set only on success; after a failure the caller steps one byte and tries again from there.
  size = n;
  return cp;
}

}  // namespace

// Expects a code point no higher than U+10FFFF. U+20AC takes the three-byte branch and becomes E2
// 82 AC.
void appendUTF8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

namespace {

bool isSpace(char32_t c) { return unicode_table::whiteSpace(c); }

// Simple case folding: every member of a case orbit maps to one representative.
// Dotted and dotless i of Turkish fold only to themselves.
char32_t foldRune(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  // Without this exception U+0131 would go through "I" and end up equal to "i".
  if (c == 0x130 || c == 0x131) return c;
  // Going up first joins letters that share an upper case: final sigma U+03C2 and U+03C3 both pass
  // through U+03A3 and end as U+03C3.
  return runeLower(runeUpper(c));
}

template <typename F>
std::string mapRunes(std::string_view text, F&& f) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t size;
    char32_t c = decode(text, i, size);
    if (c == kInvalid)
      out.append(text.substr(i, size));
    else
      appendUTF8(out, f(c));
    i += size;
  }
  return out;
}

}  // namespace

std::string trimSpace(std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    size_t size;
    char32_t c = decode(text, start, size);
    if (c == kInvalid || !isSpace(c)) break;
    start += size;
  }
  size_t end = text.size();
  while (end > start) {
    // step back to the start of the last sequence
    size_t k = end - 1;
    // A sequence has at most four bytes, so the search goes back no further than that, nor past
    // `start`.
    size_t limit = end >= start + 4 ? end - 4 : start;
    while (k > limit && (static_cast<unsigned char>(text[k]) & 0xC0) == 0x80) k--;
    size_t size;
    char32_t c = decode(text, k, size);
    if (c == kInvalid || k + size != end) break;  // an invalid byte is not space
    if (!isSpace(c)) break;
    end = k;
  }
  return std::string(text.substr(start, end - start));
}

size_t runeCount(std::string_view text) {
  size_t n = 0;
  for (size_t i = 0; i < text.size(); n++) {
    size_t size;
    decode(text, i, size);
    i += size;
  }
  return n;
}

// An invalid byte uses up one of the `n` and is kept as it is; shorter text comes back whole.
std::string cutRunes(std::string_view text, size_t n) {
  size_t i = 0;
  for (size_t count = 0; i < text.size() && count < n; count++) {
    size_t size;
    decode(text, i, size);
    i += size;
  }
  return std::string(text.substr(0, i));
}

std::string trimCut(std::string_view text, size_t n) { return cutRunes(trimSpace(text), n); }

bool equalFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    size_t sa, sb;
    char32_t ca = decode(a, i, sa);
    char32_t cb = decode(b, j, sb);
    if (ca == kInvalid || cb == kInvalid) {
      // an invalid byte stands for U+FFFD, the character a decoder would read it as
      char32_t fa = ca == kInvalid ? 0xFFFD : foldRune(ca);
      char32_t fb = cb == kInvalid ? 0xFFFD : foldRune(cb);
      if (fa != fb) return false;
    } else if (ca != cb && foldRune(ca) != foldRune(cb)) {
      return false;
    }
    // The two sides advance separately because equal characters may differ in length: the Kelvin
    // sign U+212A has three bytes and matches "k".
    i += sa;
    j += sb;
  }
  // Both must be used up, or a mere prefix would count as equal.
  return i == a.size() && j == b.size();
}

std::string foldCase(std::string_view text) { return mapRunes(text, foldRune); }

std::string toLower(std::string_view text) {
  return mapRunes(text, [](char32_t c) {
    return runeLower(c);
  });
}

bool asciiEqualFold(std::string_view a, std::string_view b) {
  // ASCII folding never changes the length, so unequal sizes settle it. Bytes outside A-Z must
  // match exactly.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

std::string asciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

bool validUTF8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    size_t size;
    if (decode(text, i, size) == kInvalid) return false;
    i += size;
  }
  return true;
}

// Each invalid byte gets its own replacement: a truncated E2 82 turns into two U+FFFD.
std::string sanitizeUTF8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t size;
    char32_t c = decode(text, i, size);
    if (c == kInvalid)
      out.append("\xEF\xBF\xBD");
    else
      out.append(text.substr(i, size));
    i += size;
  }
  return out;
}

}  // namespace base
