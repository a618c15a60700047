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

}  // namespace rooms
