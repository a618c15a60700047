// The privacy desk: operator notice and the requests file.
#include "server/privacy/privacy.h"

#include <cstdlib>
#include <ctime>
#include <map>

#include <boost/json/array.hpp>

#include "base/json.h"
#include "base/local_time.h"
#include "base/random.h"
#include "base/rfc3339.h"
#include "base/save.h"
#include "base/text.h"

namespace privacy {

namespace json = boost::json;

namespace {

// An unset variable reads as an empty string, so the notice still has both keys, with "" for
// whatever the operator left out.
std::string envTrimmed(const char* name) {
  const char* v = std::getenv(name);
  return v ? base::trimSpace(v) : std::string();
}

// Reads one record, from the array file or from a journal entry. False for a non-object, a field
// of the wrong type or a time that does not parse. A missing or empty "recebidoEm" is accepted and
// leaves Created at the clock's epoch.
bool readRequest(const json::value& v, privacyRequest& req) {
  if (!v.is_object()) return false;
  base::ObjectReader r(v);
  std::string created;
  r.get("protocolo", req.Protocol);
  r.get("conta", req.Account);
  r.get("tipo", req.Kind);
  r.get("detalhes", req.Details);
  r.get("recebidoEm", created);
  if (!r.ok()) return false;
  if (!created.empty()) {
    std::optional<base::TimePoint> t = base::parseRFC3339(created);
    if (!t) return false;
    req.Created = *t;
  }
  return true;
}

// Reads the requests file. Missing: an empty list. False on any other failure.
bool readRequests(const std::string& path, std::vector<privacyRequest>& out) {
  std::string text;
  bool notFound = false;
  base::Status st = base::readFile(path, text, &notFound);
  // A missing file is the normal state before the first request, so it must be told apart from a
  // read error, which has to stop the load.
  if (notFound) return true;
  if (!st.ok()) return false;
  std::optional<json::value> doc = base::parseWhole(text);
  if (!doc) return false;
  if (doc->is_null()) return true;
  if (!doc->is_array()) return false;
  for (const json::value& v : doc->as_array()) {
    // A null element takes no place in the list: from [a, null, b], b gets index 1 and therefore
    // the key that ends in 1.
    if (v.is_null()) continue;
    privacyRequest req;
    if (!readRequest(v, req)) return false;
    out.push_back(std::move(req));
  }
  return true;
}

}  // namespace

std::string formatUTC(base::TimePoint t) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder. Borrowing
  // one second makes the fraction positive: -1.5 s gives secs -1 and frac -500000000, which become
  // -2 and 500000000, printed as 23:59:58.5.
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  time_t tt = static_cast<time_t>(secs);
  std::tm tm = base::utcTime(tt);
  char buf[64];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (frac != 0) {
    char f[16];
    // The nine padded digits keep leading zeros: 5 ms is ".005000000" and is cut to ".005". Since
    // frac is not zero here, the trimming loop meets a non-zero digit before it can reach the
    // point.
    snprintf(f, sizeof f, ".%09lld", static_cast<long long>(frac));
    std::string fs = f;
    while (fs.back() == '0') fs.pop_back();
    out += fs;
  }
  return out + "Z";
}

void answer(http::Response& w, int status, const json::value& v) {
  w.writeHeader(status);
  w.write(base::toJSON(v) + "\n");
}

// Keeps "conta" in each record, unlike a call of requestValue with withAccount false.
json::value requestsValue(const std::vector<privacyRequest>& list) {
  json::array a;
  a.reserve(list.size());
  for (const privacyRequest& r : list) a.emplace_back(requestValue(r, true));
  return a;
}


bool validKind(const std::string& kind) {
  return kind == "acesso" || kind == "correcao" || kind == "exclusao" || kind == "informacoes" ||
         kind == "outro";
}

// The inverse of readRequest: the keys must stay the same in both, or stored requests lose fields
// when they are loaded again. Empty optional fields are left out and read back as empty.
json::object requestValue(const privacyRequest& r, bool withAccount) {
  json::object o;
  o.reserve(5);
  o.emplace("protocolo", r.Protocol);
  if (withAccount && !r.Account.empty()) o.emplace("conta", r.Account);
  o.emplace("tipo", r.Kind);
  if (!r.Details.empty()) o.emplace("detalhes", r.Details);
  o.emplace("recebidoEm", formatUTC(r.Created));
  return o;
}

// Twenty digits hold the largest 64-bit index, so keys have equal length and compare as text in
// numeric order. Without the zeros "10" would sort before "9".
std::string requestKey(size_t index) {
  std::string digits = std::to_string(index);
  return std::string(digits.size() < 20 ? 20 - digits.size() : 0, '0') + digits;
}

// Builds the list from the array file, then lays the journal's changes over it. `out` is replaced
// only after both steps succeed; on an error it keeps what it had.
base::Status loadRequests(const std::string& path, std::vector<privacyRequest>& out) {
  std::vector<privacyRequest> list;
  if (!readRequests(path, list)) return base::Status::Error("arquivo de solicitações inválido: " + path);
  std::map<std::string, privacyRequest> byKey;
  for (size_t i = 0; i < list.size(); ++i) byKey[requestKey(i)] = std::move(list[i]);
  base::Status st = store::replayJournal(path, [&](const store::entityChange& c) {
    // A change without a value is a deletion. With [a, b] in the file, a deletion of key 0 and a
    // value for key 2 leave [b, c]. Erasing a key that is not there does nothing.
    if (!c.value) {
      byKey.erase(c.key);
      return base::Status::OK();
    }
    privacyRequest req;
    if (!readRequest(*c.value, req)) return base::Status::Error("solicitação inválida");
    byKey[c.key] = std::move(req);
    return base::Status::OK();
  });
  if (!st.ok()) return st;
  out.clear();
  // The map iterates in key order, which is the array's order; gaps left by deletions close up
  // here.
  for (auto& entry : byKey) out.push_back(std::move(entry.second));
  return base::Status::OK();
}

std::unique_ptr<store::journaledFile> requestsJournal(const std::string& path, const std::vector<privacyRequest>& list,
                                                      store::journaledFile::options options) {
  // Each entity is the finished JSON text of one request under the key loadRequests gives that
  // place. The account is included because this text is what a later load reads back.
  store::journaledFile::Entities entities;
  for (size_t i = 0; i < list.size(); ++i)
    entities.emplace(requestKey(i), std::make_shared<std::string>(base::toJSON(requestValue(list[i], true))));
  return std::make_unique<store::journaledFile>(path, store::assembleArray, std::move(entities), std::move(options));
}

void privacyNotice(const http::Request& req, http::Response& w) {
  // The headers go first, because answer() writes the status line and the body straight away.
  http::jsonHeaders(w);
  json::object o;
  o.emplace("contato", envTrimmed("TARVELO_PRIVACY_CONTACT"));
  o.emplace("responsavel", envTrimmed("TARVELO_PRIVACY_CONTROLLER"));
  answer(w, 200, o);
}

}  // namespace privacy
