#pragma once
// Connects the rooms service to a configured media server: participant tokens for the
// media room of a call, and moderation through the room service.
#include <memory>

#include "server/media/media_server.h"
#include "server/rooms/service.h"

namespace rooms {

class mediaServerBridge final : public MediaBridge {
 public:
  explicit mediaServerBridge(std::shared_ptr<const media::mediaServer> server) : server_(std::move(server)) {}

  // Media room of (roomKey, callKey); each request is bounded by 5 s.
  base::Status moderate(const std::string& roomKey, const std::string& callKey, const std::string& identity,
                        const std::string& action) override;
  base::Status issue(const std::string& roomKey, const std::string& callKey, const std::string& identity,
                     bool micLocked, const Profile& profile, std::string& url, std::string& token) override;

 private:
  std::shared_ptr<const media::mediaServer> server_;  // never null
};

// The bridge for `server`, or null when no media server is configured.
std::shared_ptr<MediaBridge> bridgeFor(std::shared_ptr<const media::mediaServer> server);

}  // namespace rooms
