#pragma once
// Header fields with case-insensitive names, kept in insertion order, and the reading of
// list-valued fields.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

class Headers {
 public:
  // First value of `name`, or "" when absent.
  std::string get(std::string_view name) const;
  bool has(std::string_view name) const;
  std::vector<std::string> values(std::string_view name) const;
  // Replaces every value of `name`.
  void set(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view value);
  void del(std::string_view name);

  const std::vector<std::pair<std::string, std::string>>& all() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;  // name as first given, value
};

// `value` without the blanks (space, tab) around it.
std::string_view trimBlanks(std::string_view value);

// Calls `f` with each item of a `separator`-separated field value, its blanks trimmed;
// empty items come too ("a, ,b" gives "a", "", "b"), a trailing separator gives none.
// Stops early when `f` returns false.
template <typename F>
void forEachListItem(std::string_view value, char separator, F&& f) {
  while (!value.empty()) {
    size_t end = value.find(separator);
    if (!f(trimBlanks(value.substr(0, end)))) return;
    if (end == std::string_view::npos) return;
    value.remove_prefix(end + 1);
  }
}

// Whether a comma-separated field value holds `token` (any letter case).
bool hasToken(std::string_view value, std::string_view token);

}  // namespace http
