#pragma once
// The bytes of a response head as the server sends them: status line, fields, and the
// Date, Content-Type, Content-Length and Connection fields the server adds.
#include <string>
#include <string_view>

#include "server/http/response.h"

namespace http {

// The reason phrase of `code` ("OK", "Not Found"); "" for a code without one.
const char* statusText(int code);

// Appends "name: value\r\n"; a line break in the value becomes a space.
void appendField(std::string& out, std::string_view name, std::string_view value);

// The head of `w` answering a request of HTTP `version` (10 or 11), into `out` (cleared
// first): the handler's fields without the framing ones, Content-Type sniffed from the
// body and Date when the handler gave none, Content-Length when a body is allowed, and
// Connection. True when the connection closes after this answer: `keepAlive` is false or
// the handler asked for it.
bool writeHead(std::string& out, const Response& w, unsigned version, bool keepAlive);

// The whole answer to a request that never reaches a handler: `text` as a plain-text
// body, the connection closing after it.
std::string errorAnswer(int status, std::string_view text);

}  // namespace http
