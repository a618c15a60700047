#pragma once
// The privacy desk: who operates the instance and the data-subject requests file. The
// export of one's own profile and the requests handlers are operations of
// accounts::accountStore (server/accounts/privacy_handler.cpp: they read accounts under its lock).
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/clock.h"
#include "base/status.h"
#include "server/http/request.h"
#include "server/http/response.h"
#include "server/store/journal.h"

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

// Largest body of POST /privacy/requests; the same request again within the window
// answers the first one.
inline constexpr size_t kBodyCap = 4096;
inline constexpr auto kRepeatWindow = std::chrono::hours(24);

bool validKind(const std::string& kind);
boost::json::object requestValue(const privacyRequest& r, bool withAccount);
boost::json::value requestsValue(const std::vector<privacyRequest>& list);
// RFC 3339 in UTC with fractional seconds, trailing zeros dropped, written with "Z".
std::string formatUTC(base::TimePoint t);
// Writes `status` and `v` as one line of JSON.
void answer(http::Response& w, int status, const boost::json::value& v);

// The requests file is an array; in its journal a request is keyed by its place in it
// (zero-padded, so keys sort in the array's order).
std::string requestKey(size_t index);
// Reads the requests file (missing: none) and replays its journal.
base::Status loadRequests(const std::string& path, std::vector<privacyRequest>& out);
// The journal of the requests file holding `list` (not started).
std::unique_ptr<store::journaledFile> requestsJournal(const std::string& path, const std::vector<privacyRequest>& list,
                                                      store::journaledFile::options options);

}  // namespace privacy
