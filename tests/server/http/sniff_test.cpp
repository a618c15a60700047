/*
 * Checks http::sniffContentType, which picks a content type from the leading bytes of a body. One
 * table maps sample bodies to the exact type expected, from markup and byte-order marks through
 * image, audio, video, font and archive signatures down to the text or binary fallback. A second
 * test pins how many bytes are looked at. No state is shared between the tests.
 */
#include "server/http/sniff.h"

#include <gtest/gtest.h>

namespace {

// Takes the length explicitly because a std::string built from a bare pointer ends at the first
// NUL, and many signatures contain NUL bytes.
std::string b(const char* s, size_t n) { return std::string(s, n); }

TEST(Sniff, Table) {
  struct Case {
    const char* what;
    std::string data;
    const char* want;
  };
  // The literal is split after \x18 because the f of ftyp is a hex digit and would be read as part
  // of the escape. The size field 0x18 is 24, the length of the whole sample.
  std::string mp4 = b("\x00\x00\x00\x18" "ftypmp42\x00\x00\x00\x00mp42isom", 24);
  // Near misses matter as much as matches: "<htmlx" lacks a tag terminator and falls back to text,
  // and byte 0x1b still counts as text while 0x0b makes the body binary.
  const Case cases[] = {
      {"empty", "", "text/plain; charset=utf-8"},
      {"binary", b("\x01\x02\x03", 3), "application/octet-stream"},
      {"html document", "<!DOCTYPE html>\n<html>", "text/html; charset=utf-8"},
      {"html after white space", " \t\n<HtMl><body>", "text/html; charset=utf-8"},
      {"html needs a terminator", "<htmlx", "text/plain; charset=utf-8"},
      {"html comment", "<!-- x -->", "text/html; charset=utf-8"},
      {"paragraph", "<p>text", "text/html; charset=utf-8"},
      {"xml", "  <?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"pdf", "%PDF-1.7", "application/pdf"},
      {"postscript", "%!PS-Adobe-3.0", "application/postscript"},
      {"utf-16be bom", b("\xFE\xFF\x00\x41", 4), "text/plain; charset=utf-16be"},
      {"utf-16le bom", b("\xFF\xFE\x41\x00", 4), "text/plain; charset=utf-16le"},
      {"utf-8 bom", "\xEF\xBB\xBFhello", "text/plain; charset=utf-8"},
      {"icon", b("\x00\x00\x01\x00\x01\x00", 6), "image/x-icon"},
      {"bmp", "BM\x36\x00", "image/bmp"},
      {"gif", "GIF89a\x01\x00", "image/gif"},
      {"webp", b("RIFF\x10\x00\x00\x00WEBPVP8 ", 16), "image/webp"},
      {"png", b("\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR", 16), "image/png"},
      {"jpeg", b("\xFF\xD8\xFF\xE0\x00\x10JFIF", 10), "image/jpeg"},
      {"snd", ".snd\x00\x00\x00\x18", "audio/basic"},
      {"aiff", b("FORM\x00\x00\x00\x00" "AIFF", 12), "audio/aiff"},
      {"mp3", "ID3\x03\x00", "audio/mpeg"},
      {"ogg", b("OggS\x00\x02", 6), "application/ogg"},
      {"midi", b("MThd\x00\x00\x00\x06\x00\x01", 10), "audio/midi"},
      {"avi", b("RIFF\x00\x00\x00\x00" "AVI LIST", 16), "video/avi"},
      {"wav", b("RIFF\x24\x08\x00\x00WAVEfmt ", 16), "audio/wave"},
      {"mp4", mp4, "video/mp4"},
      {"mp4 brand only in version slot", b("\x00\x00\x00\x10" "ftypisommp4\x00", 16), "application/octet-stream"},
      {"webm", b("\x1A\x45\xDF\xA3\x01", 5), "video/webm"},
      {"ttf", b("\x00\x01\x00\x00\x00", 5), "font/ttf"},
      {"otf", "OTTO\x00", "font/otf"},
      {"woff2", "wOF2", "font/woff2"},
      {"gzip", b("\x1F\x8B\x08\x00", 4), "application/x-gzip"},
      {"zip", b("PK\x03\x04\x14\x00", 6), "application/zip"},
      {"rar5", b("Rar!\x1A\x07\x01\x00", 8), "application/x-rar-compressed"},
      {"wasm", b("\x00\x61\x73\x6D\x01\x00\x00\x00", 8), "application/wasm"},
      {"plain text", "hello, world\n", "text/plain; charset=utf-8"},
      {"utf-8 text", "ol\xc3\xa1 \xe2\x9c\x93", "text/plain; charset=utf-8"},
      {"escape byte is text", "a\x1b[0m", "text/plain; charset=utf-8"},
      {"control byte", "text\x0b", "application/octet-stream"},
      {"json", "{\"a\":1}", "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) EXPECT_EQ(http::sniffContentType(c.data), c.want) << c.what;
}

TEST(Sniff, OnlyFirst512BytesCount) {
  std::string text(512, 'a');
  // The control byte sits at index 512, just past the window, so the body is still text.
  EXPECT_EQ(http::sniffContentType(text + std::string(1, '\x01')), "text/plain; charset=utf-8");
  // Here it sits at index 511, the last byte examined, and turns the result binary.
  EXPECT_EQ(http::sniffContentType(std::string(511, 'a') + std::string(1, '\x01')),
            "application/octet-stream");
}

}  // namespace
