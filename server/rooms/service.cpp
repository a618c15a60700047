/*
 * Keeps the rooms in memory and makes their changes durable, either by writing the whole file or,
 * once openJournal has succeeded, by one journal record per changed room. A journaled save encodes
 * the room while mu_ is held, marks its key in writing_ and releases mu_ during the wait for the
 * disk. awaitRoom uses writing_ to hold back others until that wait ends. Code that calls save
 * must expect other rooms to have changed when it returns.
 */
#include "server/rooms/service.h"

#include <set>
#include <string_view>

#include "base/save.h"
#include "server/metrics/metrics.h"
#include "server/social/social_store.h"

namespace rooms {

Service::Service(Rooms rooms, std::string path, std::shared_ptr<const media::mediaServer> mediaServer,
                 std::shared_ptr<accounts::accountStore> accountStore,
                 std::shared_ptr<social::socialStore> socialStore, base::Clock& clockIn)
    : media(std::move(mediaServer)),
      accounts(std::move(accountStore)),
      social(std::move(socialStore)),
      clock(clockIn),
      rooms_(std::move(rooms)),
      path_(std::move(path)) {
  if (social) social->guardWith(mu_);
}

size_t Service::presenceTabs(const std::string& accountID) const {
  auto it = presence_.find(accountID);
  return it == presence_.end() ? 0 : it->second.size();
}

void Service::setPath(std::string path) {
  base::MutexLock l(mu_);
  path_ = std::move(path);
}

std::string Service::keyOf(const Room& room) const {
  for (const auto& [key, r] : rooms_)
    if (&r == &room) return key;
  return {};
}

base::Status Service::openJournal(store::journaledFile::options options) {
  base::MutexLock l(mu_);  // taken before serving: nobody waits on it
  if (path_.empty() || journal_) return base::Status::OK();
  store::journaledFile::Entities entities;
  for (const auto& [key, room] : rooms_) {
    auto text = std::make_shared<std::string>();
    base::JSONWriter w(*text);
    writeRoom(w, room);
    entities.emplace(key, std::move(text));
  }
  auto journal =
      std::make_unique<store::journaledFile>(path_, store::assembleObject, std::move(entities), std::move(options));
  base::Status st = journal->start();
  if (!st.ok()) return st;
  // Set only after start has succeeded, so a failed start leaves save on the whole-file path.
  journal_ = std::move(journal);
  return base::Status::OK();
}

base::Status Service::closeJournal() {
  if (!journal_) return base::Status::OK();
  return journal_->close();
}

void Service::awaitRoom(const std::string& roomKey) {
  while (writing_.count(roomKey)) roomFree_.wait(mu_);
}

base::Status Service::save() {
  if (!journal_) return save(std::string());
  // The keys are copied first because save(key) releases mu_, during which rooms_ may change.
  std::vector<std::string> keys;
  for (const auto& entry : rooms_) keys.push_back(entry.first);
  for (const std::string& key : keys)
    if (base::Status st = save(key); !st.ok()) return st;
  return base::Status::OK();
}

base::Status Service::save(const std::string& roomKey) {
  // Any save (even a failed one, whose change is then undone) may change what rooms show.
  ++saves_;
  if (path_.empty()) return base::Status::OK();
  if (!journal_) {
    // Encoded into a buffer kept from save to save: a new file-sized string at every change
    // leaves holes in the heap that other allocations fill, so each save needs fresh memory.
    fileBuffer_.clear();
    base::JSONWriter w(fileBuffer_);
    writeRooms(w, rooms_);
    // The lambda runs here, with mu_ held.
    return metrics::timedSave([file = &path_, bytes = &fileBuffer_] { return base::saveFile(*file, *bytes); });
  }
  // Stays null when the room is no longer in rooms_, which records its removal.
  std::shared_ptr<const std::string> value;
  if (auto it = rooms_.find(roomKey); it != rooms_.end()) {
    auto text = std::make_shared<std::string>();
    base::JSONWriter w(*text);
    writeRoom(w, it->second);
    value = std::move(text);
  }
  auto ticket = journal_->put(roomKey, std::move(value));
  // Marked before mu_ is released, so nobody can take the lock and find the room unmarked. The
  // number is a count, as a second save of the same room may overlap the first: 2 goes to 1, and
  // the key leaves at 0.
  ++writing_[roomKey];
  mu_.unlock();
  base::Status st = metrics::timedSave([&] { return journal_->wait(ticket); });
  mu_.lock();
  if (auto it = writing_.find(roomKey); it != writing_.end() && --it->second == 0) writing_.erase(it);
  // Waiters for different rooms share this one condition, so all must wake and check their own
  // key.
  roomFree_.notifyAll();
  return st;
}

metrics::roomCounts Service::stats() {
  metrics::roomCounts s;
  base::MutexLock l(mu_);
  s.rooms = rooms_.size();
  for (const auto& [key, room] : rooms_) {
    s.tabs += room.Members.size();
    // A new set for each room: tabs in calls x, x and y add 3 to callMembers and 2 to calls.
    std::set<std::string_view> calls;
    for (const auto& [tab, member] : room.Members) {
      if (member.Call.empty()) continue;
      ++s.callMembers;
      calls.insert(member.Call);
    }
    s.calls += calls.size();
  }
  return s;
}

}  // namespace rooms
