#pragma once
// Whole-file writes that never leave a half-written data file.
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/status.h"

namespace base {

// Writes `bytes` to path + ".tmp" with mode 0600, fsyncs, then renames over `path`.
// On any error the previous file stays untouched and the temporary is removed.
Status saveFile(const std::string& path, std::string_view bytes);

// saveFile of toJSON(value).
Status saveJSON(const std::string& path, const json::value& value);

// Reads a whole file. `notFound` is set when it does not exist.
Status readFile(const std::string& path, std::string& out, bool* notFound = nullptr);

}  // namespace base
