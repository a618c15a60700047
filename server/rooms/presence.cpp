// Presence reports, the sweep that expires them and idle tabs, and the presence shown.
#include <algorithm>
#include <chrono>

#include "server/rooms/service.h"

namespace rooms {

namespace {

constexpr auto kSweepInterval = std::chrono::seconds(5);
constexpr auto kReportLifetime = std::chrono::seconds(35);
constexpr auto kTabLifetime = std::chrono::seconds(25);

bool knownMode(std::string_view mode) {
  return mode == "auto" || mode == "away" || mode == "online" || mode == "dnd" || mode == "invisible";
}

}  // namespace

// The old value must be read ahead of the write, and the cached one erased after it, or the second
// presenceView could return the old one. The epoch moves only when the shown value changes: a
// second tab reporting "online" for an account already online leaves the rooms' presence text in
// place.
void Service::reportPresence(const std::string& accountID, const std::string& tabKey, const rooms::Presence& p,
                             base::TimePoint now) {
  if (!knownMode(p.Mode)) return;
  const std::string_view before = presenceView(accountID, now);
  presenceTab& t = presence_[accountID][tabKey];
  t.Mode = p.Mode;
  t.Away = p.Away;
  t.Seen = now;
  shown_.erase(accountID);
  if (presenceView(accountID, now) != before) ++presenceEpoch_;
}

void Service::clearPresence(const std::string& accountID, const std::string& tabKey) {
  auto it = presence_.find(accountID);
  if (it == presence_.end()) return;
  shown_.erase(accountID);
  // Bumped without comparing values; at worst the rooms rebuild the same presence text.
  ++presenceEpoch_;
  it->second.erase(tabKey);
  if (it->second.empty()) presence_.erase(it);
}

// Drops old reports without touching shown_ or presenceEpoch_: presenceView already ignores
// reports older than kReportLifetime, and its cached values end by then.
void Service::runSweep(base::TimePoint now) {
  if (swept_ && now - lastSweep_ < kSweepInterval) return;
  swept_ = true;
  lastSweep_ = now;
  for (auto it = presence_.begin(); it != presence_.end();) {
    auto& tabs = it->second;
    std::erase_if(tabs, [&](const auto& kv) { return now - kv.second.Seen > kReportLifetime; });
    if (tabs.empty())
      it = presence_.erase(it);
    else
      ++it;
  }
  // A room whose change is being made durable is swept next time: its writer holds its tabs.
  for (auto& [key, room] : rooms_)
    if (!writing_.count(key))
      std::erase_if(room.Members, [&](const auto& kv) { return now - kv.second.Seen > kTabLifetime; });
}

std::string Service::userPresence(const std::string& accountID, base::TimePoint now) const {
  return std::string(presenceView(accountID, now));
}

// The newest report sets the mode, but in "auto" any fresh tab that is not away makes the account
// online: a newest report that is away plus an older active one gives "online".
std::string_view Service::presenceView(const std::string& accountID, base::TimePoint now) const {
  auto cached = shown_.find(accountID);
  if (cached != shown_.end() && now >= cached->second.from && now <= cached->second.until)
    return cached->second.value;

  // The value holds until the first considered report grows too old; new reports clear it.
  shownPresence s{"offline", now, base::TimePoint::max()};
  auto it = presence_.find(accountID);
  if (it != presence_.end()) {
    const presenceTab* newest = nullptr;
    bool active = false;
    for (const auto& [tab, p] : it->second) {
      if (now - p.Seen > kReportLifetime) continue;
      // A report seen at second 100 counts through second 135; the skip above uses > and the cache
      // test uses <=, so both include that instant.
      s.until = std::min(s.until, p.Seen + kReportLifetime);
      if (!newest || p.Seen > newest->Seen) newest = &p;
      if (!p.Away) active = true;
    }
    if (newest) {
      const std::string& mode = newest->Mode;
      if (mode == "auto")
        s.value = active ? "online" : "away";
      else if (mode == "online")
        s.value = "online";
      else if (mode == "away")
        s.value = "away";
      else if (mode == "dnd")
        s.value = "dnd";
      // "invisible" shows as offline
    }
  }
  // The value views a string literal, so the entry owns no text.
  shown_[accountID] = s;
  return s.value;
}

}  // namespace rooms
