#pragma once
// Whole-file writes that never leave a half-written data file, and the few other file
// operations the server needs. Paths are UTF-8 on every system (save_posix.cpp,
// save_win.cpp).
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/status.h"

namespace base {

// Writes `bytes` to path + ".tmp" (mode 0600 on POSIX), flushes it to the disk, then
// renames it over `path`.
// On any error the previous file stays untouched and the temporary is removed.
Status saveFile(const std::string& path, std::string_view bytes);

// saveFile of toJSON(value).
Status saveJSON(const std::string& path, const json::value& value);

// Reads a whole file. `notFound` is set when it does not exist. The file is not kept open
// (on Windows, renaming over an open file fails).
Status readFile(const std::string& path, std::string& out, bool* notFound = nullptr);

// mkdir -p; folders it creates are private to the user (mode 0700 on POSIX).
Status makeFolders(const std::string& path);

// Whether `path` names an existing file or folder; an error when that cannot be told.
Status pathExists(const std::string& path, bool& exists);

}  // namespace base
