#pragma once
// Small helpers for writing the rooms service's JSON answers.
#include <string>
#include <string_view>

#include "base/json_writer.h"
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

// {"name":["a","b"],...} from a map (sorted keys) of string lists.
template <typename Map>
void writeStringLists(base::JSONWriter& w, const Map& lists) {
  auto o = w.object();
  for (const auto& [name, items] : lists) {
    auto a = w.key(name).array();
    for (const auto& item : items) w.string(item);
  }
}

}  // namespace rooms
