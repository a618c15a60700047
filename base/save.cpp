/*
 * Serializes the whole value in memory before saveFile touches the disk.
 */
#include "base/save.h"

namespace base {

Status saveJSON(const std::string& path, const json::value& value) {
  return saveFile(path, toJSON(value));
}

}  // namespace base
