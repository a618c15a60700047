#include "server/rooms/service.h"

#include <set>
#include <string_view>

#include "base/save.h"
#include "server/metrics/metrics.h"

namespace rooms {

Service::Service(Rooms rooms_, std::string path_, std::shared_ptr<const media::mediaServer> media_,
                 std::shared_ptr<accounts::accountStore> accounts_, std::shared_ptr<social::socialStore> social_,
                 base::Clock& clock_)
    : rooms(std::move(rooms_)),
      path(std::move(path_)),
      media(std::move(media_)),
      accounts(std::move(accounts_)),
      social(std::move(social_)),
      clock(clock_) {}

std::string Service::keyOf(const Room& room) const {
  for (const auto& [key, r] : rooms)
    if (&r == &room) return key;
  return {};
}

base::Status Service::openJournal(store::journaledFile::options options) {
  if (path.empty() || journal_) return base::Status::OK();
  store::journaledFile::Entities entities;
  for (const auto& [key, room] : rooms) {
    auto text = std::make_shared<std::string>();
    base::JSONWriter w(*text);
    writeRoom(w, room);
    entities.emplace(key, std::move(text));
  }
  auto journal =
      std::make_unique<store::journaledFile>(path, store::assembleObject, std::move(entities), std::move(options));
  base::Status st = journal->start();
  if (!st.ok()) return st;
  journal_ = std::move(journal);
  return base::Status::OK();
}

base::Status Service::closeJournal() {
  if (!journal_) return base::Status::OK();
  return journal_->close();
}

void Service::awaitRoom(const std::string& roomKey) {
  if (writing_.empty()) return;
  std::unique_lock<std::mutex> held(mu, std::adopt_lock);
  roomFree_.wait(held, [&] { return !writing_.count(roomKey); });
  held.release();
}

base::Status Service::save() {
  if (!journal_) return save(std::string());
  std::vector<std::string> keys;
  for (const auto& entry : rooms) keys.push_back(entry.first);
  for (const std::string& key : keys)
    if (base::Status st = save(key); !st.ok()) return st;
  return base::Status::OK();
}

base::Status Service::save(const std::string& roomKey) {
  // Any save (even a failed one, whose change is then undone) may change what rooms show.
  ++saves_;
  if (path.empty()) return base::Status::OK();
  if (!journal_) {
    // Encoded into a buffer kept from save to save: a new file-sized string at every change
    // leaves holes in the heap that other allocations fill, so each save needs fresh memory.
    fileBuffer_.clear();
    base::JSONWriter w(fileBuffer_);
    writeRooms(w, rooms);
    return metrics::timedSave([&] { return base::saveFile(path, fileBuffer_); });
  }
  std::shared_ptr<const std::string> value;
  if (auto it = rooms.find(roomKey); it != rooms.end()) {
    auto text = std::make_shared<std::string>();
    base::JSONWriter w(*text);
    writeRoom(w, it->second);
    value = std::move(text);
  }
  auto ticket = journal_->put(roomKey, std::move(value));
  ++writing_[roomKey];
  mu.unlock();
  base::Status st = metrics::timedSave([&] { return journal_->wait(ticket); });
  mu.lock();
  if (auto it = writing_.find(roomKey); it != writing_.end() && --it->second == 0) writing_.erase(it);
  roomFree_.notify_all();
  return st;
}

metrics::roomCounts Service::stats() {
  metrics::roomCounts s;
  std::lock_guard<std::mutex> l(mu);
  s.rooms = rooms.size();
  for (const auto& [key, room] : rooms) {
    s.tabs += room.Members.size();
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
