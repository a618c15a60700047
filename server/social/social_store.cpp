#include "server/social/social_store.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "base/json.h"
#include "base/save.h"

namespace social {

namespace json = boost::json;

namespace {

constexpr auto kCallSilence = std::chrono::seconds(30);

base::Status decodeFriendship(const json::value& v, friendship& f) {
  base::ObjectReader r(v);
  r.get("From", f.From);
  r.get("To", f.To);
  r.get("Accepted", f.Accepted);
  if (const json::array* list = r.array("Messages")) {
    for (const json::value& item : *list) {
      directMessage m;
      base::ObjectReader mr(item);
      mr.get("ID", m.ID);
      mr.get("From", m.From);
      mr.get("Text", m.Text);
      mr.get("Time", m.Time);
      if (!mr.ok()) return base::Status::Error(mr.error());
      f.Messages.push_back(std::move(m));
    }
  }
  if (!r.ok()) return base::Status::Error(r.error());
  return base::Status::OK();
}

}  // namespace

std::string pairKey(std::string_view a, std::string_view b) {
  if (b < a) std::swap(a, b);
  std::string k(a);
  k.push_back(':');
  k.append(b);
  return k;
}

json::value messageValue(const directMessage& m) {
  json::object o;
  o["ID"] = m.ID;
  o["From"] = m.From;
  o["Text"] = m.Text;
  o["Time"] = m.Time;
  return o;
}

json::value messagesValue(const std::vector<directMessage>& messages) {
  if (messages.empty()) return nullptr;
  json::array a;
  a.reserve(messages.size());
  for (const auto& m : messages) a.push_back(messageValue(m));
  return a;
}

json::value friendshipValue(const friendship& f) {
  json::object o;
  o["From"] = f.From;
  o["To"] = f.To;
  o["Accepted"] = f.Accepted;
  o["Messages"] = messagesValue(f.Messages);
  return o;
}

json::value friendsValue(const std::map<std::string, friendship>& friends) {
  return base::mapValue(friends, friendshipValue);
}

json::value callValue(const directCall& c) {
  json::object o;
  o["ID"] = c.ID;
  o["From"] = c.From;
  o["To"] = c.To;
  o["Accepted"] = c.Accepted;
  return o;
}

base::Status socialStore::save(const std::string& key, const friendship& f) {
  auto old = friends.find(key);
  bool had = old != friends.end();
  friendship previous = had ? old->second : friendship();
  if (f.From.empty()) {
    friends.erase(key);
  } else {
    friends[key] = f;
  }
  if (path.empty()) return base::Status::OK();
  base::Status st = base::saveJSON(path, friendsValue(friends));
  if (!st.ok()) {
    if (had) {
      friends[key] = std::move(previous);
    } else {
      friends.erase(key);
    }
  }
  return st;
}

void socialStore::expireCalls(base::TimePoint now) {
  for (auto it = calls.begin(); it != calls.end();) {
    const directCall& c = it->second;
    bool expired = now - c.CallerSeen >= kCallSilence || (!c.Accepted && now - c.Started >= kCallSilence) ||
                   (c.Accepted && now - c.PeerSeen >= kCallSilence);
    it = expired ? calls.erase(it) : std::next(it);
  }
}

base::Status loadSocial(const std::string& path, std::shared_ptr<socialStore>& out) {
  auto store = std::make_shared<socialStore>();
  store->path = path;
  if (path.empty()) {
    out = std::move(store);
    return base::Status::OK();
  }
  std::string text;
  bool notFound = false;
  base::Status st = base::readFile(path, text, &notFound);
  if (!st.ok()) {
    if (!notFound) return st;
    out = std::move(store);
    return base::Status::OK();
  }
  std::string why;
  auto v = base::parseWhole(text, &why);
  if (!v) return base::Status::Error("arquivo de amizades inválido: " + why);
  if (!v->is_null()) {
    if (!v->is_object()) return base::Status::Error("arquivo de amizades inválido");
    for (const auto& [key, record] : v->as_object()) {
      if (record.is_null()) continue;
      friendship f;
      st = decodeFriendship(record, f);
      if (!st.ok()) return base::Status::Error("arquivo de amizades inválido: " + st.message());
      store->friends[std::string(key)] = std::move(f);  // a later duplicate key wins
    }
  }
  out = std::move(store);
  return base::Status::OK();
}

}  // namespace social
