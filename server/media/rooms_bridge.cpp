/*
 * Adapts the rooms side's media requests to a shared mediaServer, adding no state or checks of its
 * own; room and call keys are joined into one media room name for moderation.
 */
#include "server/media/rooms_bridge.h"

#include "server/http/client.h"

namespace media {

base::Status roomsBridge::moderate(const std::string& roomKey, const std::string& callKey,
                                   const std::string& identity, const std::string& action) {
  // A background context is passed because no caller context is at hand; mediaServer::moderate
  // adds the time limit.
  return server_->moderate(base::Context::background(), mediaRoomName(roomKey, callKey), identity, action);
}

base::Status roomsBridge::issue(const std::string& roomKey, const std::string& callKey, const std::string& identity,
                                bool micLocked, const rooms::Profile& profile, std::string& url,
                                std::string& token) {
  url = server_->URL;
  return server_->issue(roomKey, callKey, identity, micLocked, profile.Name, profile.Adult, token);
}

// No server gives a null bridge, so callers must test the result.
std::shared_ptr<rooms::MediaBridge> bridgeFor(std::shared_ptr<const mediaServer> server) {
  if (!server) return nullptr;
  return std::make_shared<roomsBridge>(std::move(server));
}

}  // namespace media
