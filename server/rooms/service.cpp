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

base::Status Service::save() {
  // Any save (even a failed one, whose change is then undone) may change what rooms show.
  ++saves_;
  if (path.empty()) return base::Status::OK();
  // Encoded into a buffer kept from save to save: a new file-sized string at every change
  // leaves holes in the heap that other allocations fill, so each save needs fresh memory.
  fileBuffer_.clear();
  appendRooms(fileBuffer_, rooms);
  return metrics::timedSave([&] { return base::saveFile(path, fileBuffer_); });
}

Service::Stats Service::stats() {
  Stats s;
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
