#pragma once
// The privacy desk: who operates the instance, the export of one's own profile and
// the data-subject requests file. privacyExport and privacyRequests are operations of
// accounts::accountStore (they read accounts under its lock).
#include <string>

#include <boost/json/object.hpp>

#include "base/clock.h"
#include "server/http/request.h"
#include "server/http/response.h"

namespace privacy {

// GET /privacy/notice: {"responsavel","contato"} from TARVELO_PRIVACY_CONTROLLER and
// TARVELO_PRIVACY_CONTACT, read and trimmed at every call.
void privacyNotice(const http::Request& req, http::Response& w);

// One recorded request. JSON: "protocolo", "conta" (left out when empty), "tipo",
// "detalhes" (left out when empty), "recebidoEm" (RFC 3339, UTC).
struct privacyRequest {
  std::string Protocol;
  std::string Account;
  std::string Kind;
  std::string Details;
  base::TimePoint Created;
};

bool validKind(const std::string& kind);
boost::json::object requestValue(const privacyRequest& r, bool withAccount);

}  // namespace privacy
