/*
 * Stores header fields in a plain vector and finds them by linear scan, ignoring ASCII case in
 * names. Order and repeated fields are kept unless set or del removes them. hasToken reads
 * comma-separated values through forEachListItem.
 */
#include "server/http/headers.h"

#include "base/text.h"

namespace http {

std::string Headers::get(std::string_view name) const {
  for (const auto& [n, v] : fields_)
    if (base::asciiEqualFold(n, name)) return v;
  return std::string();
}

bool Headers::has(std::string_view name) const {
  for (const auto& f : fields_)
    if (base::asciiEqualFold(f.first, name)) return true;
  return false;
}

std::vector<std::string> Headers::values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : fields_)
    if (base::asciiEqualFold(n, name)) out.push_back(v);
  return out;
}

// With A:1, B:2, a:3, setting "a" to 9 leaves A:9, B:2: the first entry keeps its place and
// spelling. An absent name is appended.
void Headers::set(std::string_view name, std::string_view value) {
  // keep the position of the first occurrence, drop the others
  bool placed = false;
  for (auto it = fields_.begin(); it != fields_.end();) {
    if (base::asciiEqualFold(it->first, name)) {
      if (!placed) {
        it->second.assign(value);
        placed = true;
        ++it;
      } else {
        // erase returns the entry after the removed one, so the iterator must not be advanced
        // again.
        it = fields_.erase(it);
      }
    } else {
      ++it;
    }
  }
  if (!placed) fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::del(std::string_view name) {
  for (auto it = fields_.begin(); it != fields_.end();) {
    if (base::asciiEqualFold(it->first, name))
      it = fields_.erase(it);
    else
      ++it;
  }
}

std::string_view trimBlanks(std::string_view value) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  return value;
}

// Items are compared whole, so "closed" does not match "close". Returning !found ends the walk at
// the first match, which keeps a later item from overwriting the result.
bool hasToken(std::string_view value, std::string_view token) {
  bool found = false;
  forEachListItem(value, ',', [&](std::string_view item) {
    found = base::asciiEqualFold(item, token);
    return !found;
  });
  return found;
}

}  // namespace http
