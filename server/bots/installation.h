#pragma once
// One bot installed in a room: a channel it posts to (and may read), and the digest of
// the secret part of its token. The secret part itself is never kept.
#include <string>

#include "base/clock.h"

namespace bots {

struct botInstallation {
  std::string ID;       // secret
  std::string Name;     // author name of its messages
  std::string Channel;  // text channel ID; "" is the room's own list
  bool Read = false;    // may read messages
  std::string Digest;   // sessionDigest of the token's secret part
  // In memory only; zero after a restart.
  base::TimePoint lastRead{};
  base::TimePoint lastPost{};
};

}  // namespace bots
