#pragma once
// The web client embedded into the executable at build time (cmake/web_assets.cmake):
// a read-only folder held in memory for the life of the process.
// Defined in the generated library tarvelo_web, which only the executable and the
// server tests link.
#include <span>
#include <string_view>

namespace http {

struct EmbeddedFile {
  std::string_view name;  // relative to web/, e.g. "main.js", "sounds/join.wav"
  std::string_view data;  // the file's bytes
};

// Every embedded file.
std::span<const EmbeddedFile> embeddedFiles();

// The file called `name`, or nullptr.
const EmbeddedFile* findEmbedded(std::string_view name);

}  // namespace http
