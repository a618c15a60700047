#pragma once
// The pieces of start-up that stand on their own: checks of the command line's values,
// the data path and its migration, the rooms file, the ICE configuration and the
// Content-Security-Policy text.
#include <functional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "base/status.h"
#include "server/rooms/model.h"

namespace media {
struct mediaServer;
}

namespace startup {

using EnvLookup = std::function<std::string(const char* name)>;

// One fatal line: local date and time ("2006/01/02 15:04:05"), a space, the message, a line feed.
std::string datedLine(std::string_view message);

// Accepts an https URL (scheme in any letter case) with a host and without user
// information; `normalized` is its written form with the scheme lower-cased. Fails
// with "Informe uma URL HTTPS válida.".
base::Status checkConnectURL(std::string_view text, std::string& normalized);

// The per-user configuration folder: $XDG_CONFIG_HOME when set (and absolute), otherwise
// $HOME/.config; empty when neither is known. On Windows the roaming application-data
// folder (config_folder_posix.cpp, config_folder_win.cpp).
std::string userConfigFolder(const EnvLookup& env);

// Creates <config>/Tarvelo (private: mode 0700 on POSIX) and gives
// <config>/Tarvelo/servidores.json. On the first start, a rooms file left by the previous
// installation in <config>/Lumbrev is checked and copied there byte for byte (the old
// file stays).
base::Status defaultDataPath(const std::string& configFolder, std::string& path);

// Reads the rooms file at `path`, then replays its journal (path + ".diario"; a damaged one
// fails naming it). A missing file gives no rooms; content that is not a
// JSON object of rooms (or is null) fails with "Arquivo de servidores inválido".
base::Status loadRooms(const std::string& path, rooms::Rooms& out);

// Gives every message of a room's own list that has no identifier a fresh one. The
// messages of text channels are left alone.
void assignMessageIDs(rooms::Rooms& all);

// The body of /rtc.json: the object of the file at `rtcPath` (or {"iceServers":[]} when
// the path is empty) with "sharedMedia" set, keys sorted, compact, no line feed. `object`,
// when given, receives the object itself.
base::Status iceConfig(const std::string& rtcPath, bool sharedMedia, std::string& out,
                       boost::json::value* object = nullptr);

// The Content-Security-Policy text; `media` is null without a media server. `cloudSuffix`
// is the hosted media cloud domain suffix (it begins with a dot).
std::string contentSecurityPolicy(const media::mediaServer* media, std::string_view cloudSuffix);

}  // namespace startup
