#pragma once
// Small helpers for writing the rooms service's JSON answers.
#include <string>
#include <string_view>

#include "server/http/response.h"
#include "server/rooms/model.h"

namespace rooms {

inline constexpr std::string_view kVoiceChanged = "X-Tarvelo-Voice-Changed";
inline constexpr std::string_view kChatChanged = "X-Tarvelo-Chat-Changed";

// Writes status 200 and `json` followed by a line feed.
inline void answerJSON(http::Response& w, std::string_view json) {
  w.writeHeader(200);
  std::string& body = w.mutableBody();
  body.append(json);
  body += '\n';
}

inline void answerEmpty(http::Response& w) { answerJSON(w, "{}"); }

// A JSON object member: `"name":` with a leading comma unless it is the first.
inline void member(std::string& out, std::string_view name, bool& first) {
  if (!first) out += ',';
  first = false;
  out += '"';
  out.append(name);
  out += "\":";
}

// {"name":["a","b"],...} from a map (sorted keys) of string lists.
template <typename Map>
void appendStringLists(std::string& out, const Map& lists) {
  out += '{';
  bool first = true;
  for (const auto& [name, items] : lists) {
    if (!first) out += ',';
    first = false;
    appendString(out, name);
    out += ":[";
    for (size_t i = 0; i < items.size(); ++i) {
      if (i) out += ',';
      appendString(out, items[i]);
    }
    out += ']';
  }
  out += '}';
}

}  // namespace rooms
