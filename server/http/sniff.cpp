/*
 * Guesses a MIME type from the leading bytes of a body. sniffContentType cuts the data to its
 * window, skips leading white space to get a second, trimmed view, then walks kSigs from top to
 * bottom and returns the type of the first row that matches. A row's kind picks the comparison and
 * whether it looks at the raw or the trimmed view. The table is constant and the matchers keep no
 * state.
 */
#include "server/http/sniff.h"

#include <cstdint>

namespace http {

namespace {

constexpr size_t kSniffLen = 512;

bool isWS(unsigned char b) { return b == '\t' || b == '\n' || b == '\x0c' || b == '\r' || b == ' '; }
// A tag must be followed by one of these bytes, so the row "<B" takes "<b>" but not "<body>",
// which is left to a later row.
bool isTT(unsigned char b) { return b == ' ' || b == '>'; }

// Only masked and exact rows use `type`; for the other kinds the result is fixed in the code that
// matches them.
struct Sig {
  enum Kind { html, masked, exact, mp4, text } kind;
  std::string_view pat;
  std::string_view mask;  // masked only
  bool skipWS = false;    // masked only
  const char* type = "";
};

// Keeps the literal's full length. A string_view made from a plain const char* would end at the
// first zero byte and cut the binary patterns short.
constexpr std::string_view operator""_b(const char* s, size_t n) { return std::string_view(s, n); }

// Order decides when several rows fit, and the text row must stay last: "%PDF-1.7" is plain text
// too. In the RIFF rows the mask is zero over bytes 4 to 7, so any value is accepted there and the
// bytes from 8 on tell the formats apart. Where the mask is zero the pattern byte must be zero as
// well, or the row can never match.
const Sig kSigs[] = {
    {Sig::html, "<!DOCTYPE HTML"},
    {Sig::html, "<HTML"},
    {Sig::html, "<HEAD"},
    {Sig::html, "<SCRIPT"},
    {Sig::html, "<IFRAME"},
    {Sig::html, "<H1"},
    {Sig::html, "<DIV"},
    {Sig::html, "<FONT"},
    {Sig::html, "<TABLE"},
    {Sig::html, "<A"},
    {Sig::html, "<STYLE"},
    {Sig::html, "<TITLE"},
    {Sig::html, "<B"},
    {Sig::html, "<BODY"},
    {Sig::html, "<BR"},
    {Sig::html, "<P"},
    {Sig::html, "<!--"},
    {Sig::masked, "<?xml", "\xFF\xFF\xFF\xFF\xFF", true, "text/xml; charset=utf-8"},
    {Sig::exact, "%PDF-", "", false, "application/pdf"},
    {Sig::exact, "%!PS-Adobe-", "", false, "application/postscript"},
    // byte order marks
    {Sig::masked, "\xFE\xFF\x00\x00"_b, "\xFF\xFF\x00\x00"_b, false, "text/plain; charset=utf-16be"},
    {Sig::masked, "\xFF\xFE\x00\x00"_b, "\xFF\xFF\x00\x00"_b, false, "text/plain; charset=utf-16le"},
    {Sig::masked, "\xEF\xBB\xBF\x00"_b, "\xFF\xFF\xFF\x00"_b, false, "text/plain; charset=utf-8"},
    // images
    {Sig::exact, "\x00\x00\x01\x00"_b, "", false, "image/x-icon"},
    {Sig::exact, "\x00\x00\x02\x00"_b, "", false, "image/x-icon"},
    {Sig::exact, "BM", "", false, "image/bmp"},
    {Sig::exact, "GIF87a", "", false, "image/gif"},
    {Sig::exact, "GIF89a", "", false, "image/gif"},
    {Sig::masked, "RIFF\x00\x00\x00\x00WEBPVP"_b,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"_b, false, "image/webp"},
    {Sig::exact, "\x89PNG\x0D\x0A\x1A\x0A", "", false, "image/png"},
    {Sig::exact, "\xFF\xD8\xFF", "", false, "image/jpeg"},
    // audio and video, in the order the standard prescribes
    {Sig::masked, ".snd", "\xFF\xFF\xFF\xFF", false, "audio/basic"},
    {Sig::masked, "FORM\x00\x00\x00\x00" "AIFF"_b, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"_b,
     false, "audio/aiff"},
    {Sig::masked, "ID3", "\xFF\xFF\xFF", false, "audio/mpeg"},
    {Sig::masked, "OggS\x00"_b, "\xFF\xFF\xFF\xFF\xFF", false, "application/ogg"},
    {Sig::masked, "MThd\x00\x00\x00\x06"_b, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", false, "audio/midi"},
    {Sig::masked, "RIFF\x00\x00\x00\x00" "AVI "_b, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"_b,
     false, "video/avi"},
    {Sig::masked, "RIFF\x00\x00\x00\x00WAVE"_b, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"_b,
     false, "audio/wave"},
    {Sig::mp4},
    {Sig::exact, "\x1A\x45\xDF\xA3", "", false, "video/webm"},
    // fonts
    {Sig::masked, "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
                  "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP"_b,
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"_b,
     false, "application/vnd.ms-fontobject"},
    {Sig::exact, "\x00\x01\x00\x00"_b, "", false, "font/ttf"},
    {Sig::exact, "OTTO", "", false, "font/otf"},
    {Sig::exact, "ttcf", "", false, "font/collection"},
    {Sig::exact, "wOFF", "", false, "font/woff"},
    {Sig::exact, "wOF2", "", false, "font/woff2"},
    // archives
    {Sig::exact, "\x1F\x8B\x08", "", false, "application/x-gzip"},
    {Sig::exact, "PK\x03\x04", "", false, "application/zip"},
    {Sig::exact, "Rar!\x1A\x07\x00"_b, "", false, "application/x-rar-compressed"},
    {Sig::exact, "Rar!\x1A\x07\x01\x00"_b, "", false, "application/x-rar-compressed"},
    {Sig::exact, "\x00\x61\x73\x6D"_b, "", false, "application/wasm"},
    {Sig::text},
};

const char* matchHTML(std::string_view data, std::string_view tag) {
  if (data.size() < tag.size() + 1) return nullptr;
  for (size_t i = 0; i < tag.size(); i++) {
    auto b = static_cast<unsigned char>(tag[i]);
    auto d = static_cast<unsigned char>(data[i]);
    // Clearing bit 0x20 folds lower case to upper: 'h' 0x68 becomes 'H' 0x48. Only the letters of
    // a tag are folded; '<', '!', '-' and digits must match exactly.
    if (b >= 'A' && b <= 'Z') d &= 0xDF;
    if (b != d) return nullptr;
  }
  if (!isTT(static_cast<unsigned char>(data[tag.size()]))) return nullptr;
  return "text/html; charset=utf-8";
}

// The first four bytes give the box length, big-endian, and the whole box must lie inside the
// sniffed window. With a length of 24 the loop looks at offsets 8, 16 and 20 for a brand that
// starts with "mp4".
bool matchMP4(std::string_view data) {
  if (data.size() < 12) return false;
  auto u = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(data[i])); };
  uint32_t boxSize = (u(0) << 24) | (u(1) << 16) | (u(2) << 8) | u(3);
  if (data.size() < boxSize || boxSize % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  for (size_t st = 8; st < boxSize; st += 4) {
    if (st == 12) continue;  // the major brand's version
    if (data.substr(st, 3) == "mp4") return true;
  }
  return false;
}

// Tab, line feed, form feed, carriage return and escape (0x1B) are the control bytes below 0x20
// that pass. Empty input passes as well, so an empty or all-blank body ends as text/plain.
bool isText(std::string_view data) {
  for (char c : data) {
    auto b = static_cast<unsigned char>(c);
    if (b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F)) return false;
  }
  return true;
}

}  // namespace

std::string sniffContentType(std::string_view data) {
  if (data.size() > kSniffLen) data = data.substr(0, kSniffLen);
  size_t firstNonWS = 0;
  while (firstNonWS < data.size() && isWS(static_cast<unsigned char>(data[firstNonWS]))) firstNonWS++;
  std::string_view trimmed = data.substr(firstNonWS);

  for (const Sig& s : kSigs) {
    switch (s.kind) {
      case Sig::html:
        if (const char* t = matchHTML(trimmed, s.pat)) return t;
        break;
      case Sig::masked: {
        std::string_view d = s.skipWS ? trimmed : data;
        // The data must cover the whole pattern, even where the mask is zero. A UTF-8 mark of
        // three bytes with nothing after it therefore misses its row and gets the same type from
        // the text row.
        if (s.pat.size() != s.mask.size() || d.size() < s.pat.size()) break;
        bool ok = true;
        for (size_t i = 0; i < s.pat.size() && ok; i++)
          ok = (static_cast<unsigned char>(d[i]) & static_cast<unsigned char>(s.mask[i])) ==
               static_cast<unsigned char>(s.pat[i]);
        if (ok) return s.type;
        break;
      }
      case Sig::exact:
        if (data.substr(0, s.pat.size()) == s.pat) return s.type;
        break;
      case Sig::mp4:
        if (matchMP4(data)) return "video/mp4";
        break;
      case Sig::text:
        if (isText(trimmed)) return "text/plain; charset=utf-8";
        break;
    }
  }
  return "application/octet-stream";
}

}  // namespace http
