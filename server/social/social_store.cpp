/*
 * Holds friendships and calls in maps keyed by pair and makes friendship changes durable.
 * loadSocial reads the friends file and replays its journal on top, and openJournal then switches
 * save from rewriting the whole file to queuing one record for the pair. The guard protects the
 * maps but is released while a journal record is flushed, so writing_ and pairFree_ make later
 * changes of the same pair wait their turn. Calls are never written to disk.
 */
#include "server/social/social_store.h"

#include <cstdlib>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "base/json.h"
#include "base/save.h"

namespace social {

namespace json = boost::json;

namespace {

constexpr auto kCallSilence = std::chrono::seconds(30);

// On failure f may be partly filled; the callers decode into a local and drop it. One bad message
// fails the whole record.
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

// Both orders give one key: ("b2", "a1") and ("a1", "b2") become "a1:b2". The swap exchanges the
// local views, not the callers' strings.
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
  if (journal_) {
    std::shared_ptr<const std::string> value;
    // A null value stands for deletion; on the next load the replay erases the pair when a change
    // has no value.
    if (!f.From.empty()) value = std::make_shared<std::string>(base::toJSON(friendshipValue(f)));
    auto ticket = journal_->put(key, std::move(value));
    // Marked before the guard is released, so another request for this pair stops in awaitPair.
    // The caller's f must not refer into friends, since the map may change during the wait.
    writing_.insert(key);
    guard_->unlock();
    base::Status st = journal_->wait(ticket);
    guard_->lock();
    // Cleared and announced before the status is looked at; otherwise a failed write would leave
    // waiters for this pair blocked for good.
    writing_.erase(key);
    pairFree_.notifyAll();
    if (!st.ok()) return st;
    if (f.From.empty())
      friends.erase(key);
    else
      friends[key] = f;
    return st;
  }
  // Without a journal the map changes first, because saveJSON writes the map as it stands. The old
  // record is kept for undoing that, and the guard stays held throughout.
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
      // A pair that existed gets its record back, and a new one is erased instead of being left as
      // an empty entry.
      friends[key] = std::move(previous);
    } else {
      friends.erase(key);
    }
  }
  return st;
}

void socialStore::assertGuardedBy(const base::Mutex& mu) const {
  if (&mu != guard_) std::abort();
}

// notifyAll wakes the waiters of every pair, so the loop checks again whether this one is free.
void socialStore::awaitPair(const std::string& key) {
  while (writing_.count(key)) pairFree_.wait(*guard_);
}

base::Status socialStore::openJournal(store::journaledFile::options options) {
  // Nothing to do for a memory-only store or when the journal is already open.
  if (path.empty() || journal_) return base::Status::OK();
  store::journaledFile::Entities entities;
  {
    base::MutexLock l(*guard_);  // before serving: nobody waits on it
    for (const auto& [key, f] : friends)
      entities.emplace(key, std::make_shared<std::string>(base::toJSON(friendshipValue(f))));
  }
  auto journal = std::make_unique<store::journaledFile>(path, store::assembleObject, std::move(entities),
                                                        std::move(options));
  // journal_ is set only after a successful start, so a failed start leaves save on the whole-file
  // path.
  if (base::Status st = journal->start(); !st.ok()) return st;
  journal_ = std::move(journal);
  return base::Status::OK();
}

base::Status socialStore::closeJournal() { return journal_ ? journal_->close() : base::Status::OK(); }

// An unanswered call started at 0 ends at 30 s even if the caller was seen at 25. Answered at 20,
// it lasts until 50 unless keepCall moves PeerSeen, and the caller's own silence can end it
// sooner.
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
  std::map<std::string, friendship> friends;
  std::string text;
  bool notFound = false;
  base::Status st = base::readFile(path, text, &notFound);
  if (!st.ok() && !notFound) return st;
  // Parsed as null, the missing file skips the object branch but still reaches the replay below.
  if (notFound) text = "null";  // the journal may still hold pairs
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
      friends[std::string(key)] = std::move(f);  // a later duplicate key wins
    }
  }
  // Runs after the file is decoded, so journal changes override its records. Erasing a pair that
  // is not there does no harm.
  st = store::replayJournal(path, [&](const store::entityChange& c) {
    if (!c.value || c.value->is_null()) {
      friends.erase(c.key);
      return base::Status::OK();
    }
    friendship f;
    if (base::Status d = decodeFriendship(*c.value, f); !d.ok()) return base::Status::Error("amizade inválida: " + d.message());
    friends[c.key] = std::move(f);
    return base::Status::OK();
  });
  if (!st.ok()) return st;
  {
    base::MutexLock l(store->guard());
    store->friends = std::move(friends);
  }
  // Set only on success; an error return leaves the caller's pointer unchanged.
  out = std::move(store);
  return base::Status::OK();
}

}  // namespace social
