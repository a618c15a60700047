/*
 * Hands a call's token requests and moderation on to the shared media server, adding the media
 * room name, the server URL and the null case.
 */
#include "server/rooms/media_bridge.h"

namespace rooms {

base::Status mediaServerBridge::moderate(const std::string& roomKey, const std::string& callKey,
                                         const std::string& identity, const std::string& action) {
  return server_->moderate(base::Context::background(), media::mediaRoomName(roomKey, callKey), identity, action);
}

base::Status mediaServerBridge::issue(const std::string& roomKey, const std::string& callKey,
                                      const std::string& identity, bool micLocked, const Profile& profile,
                                      std::string& url, std::string& token) {
  // The URL is set before the token is requested, so it is filled in even when issue returns an
  // error.
  url = server_->URL;
  return server_->issue(roomKey, callKey, identity, micLocked, profile.Name, profile.Adult, token);
}

std::shared_ptr<MediaBridge> bridgeFor(std::shared_ptr<const media::mediaServer> server) {
  // A null server gives no bridge at all, which is what keeps server_ non-null.
  if (!server) return nullptr;
  return std::make_shared<mediaServerBridge>(std::move(server));
}

}  // namespace rooms
