/*
 * Prepares what the server needs before it can listen: where the rooms are stored, the rooms
 * themselves, the ICE text and the browser's content policy. The path from defaultDataPath goes to
 * loadRooms, whose result assignMessageIDs completes; the other functions share no state with
 * these. Functions that can fail return a base::Status and set their main output only on success,
 * so a caller must check the status before using it.
 */
#include "server/startup/startup.h"

#include <ctime>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "base/json.h"
#include "base/local_time.h"
#include "base/random.h"
#include "base/save.h"
#include "base/text.h"
#include "server/media/media_server.h"
#include "server/store/journal.h"

namespace startup {
namespace {

std::string join(const std::string& folder, std::string_view name) {
  if (!folder.empty() && folder.back() == '/') return folder + std::string(name);
  return folder + "/" + std::string(name);
}

}  // namespace

std::string datedLine(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm local = base::localTime(now);
  // The stamp takes 19 characters and a terminating zero, so 32 bytes are enough.
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  std::string line = stamp;
  line += ' ';
  for (char c : message) line += (c == '\n' || c == '\r') ? ' ' : c;  // always one line
  line += '\n';
  return line;
}

base::Status checkConnectURL(std::string_view text, std::string& normalized) {
  const base::Status invalid = base::Status::Error("Informe uma URL HTTPS válida.");
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return invalid;
  boost::urls::url_view u = *parsed;
  if (base::toLower(u.scheme()) != "https") return invalid;
  if (!u.has_authority() || u.host().empty() || u.has_userinfo()) return invalid;
  // After an authority the path is empty or starts with "/". The URL parser lets a port of
  // other characters run into the path ("https://a.example:./@b.example/"), a text that
  // writes back as a URL for another host; such a text is no URL at all.
  if (!u.path().empty() && u.path().front() != '/') return invalid;
  // Only the scheme's letter case changes, so the host checked is the host opened.
  normalized = "https" + std::string(text.substr(u.scheme().size()));
  return base::Status::OK();
}

base::Status defaultDataPath(const std::string& configFolder, std::string& path) {
  const std::string folder = join(configFolder, "Tarvelo");
  base::Status made = base::makeFolders(folder);
  if (!made.ok()) return made;
  const std::string target = join(folder, "servidores.json");

  bool exists = false;
  if (base::Status s = base::pathExists(target, exists); !s.ok()) return s;
  if (exists) {
    path = target;
    return base::Status::OK();
  }

  const std::string previous = join(join(configFolder, "Lumbrev"), "servidores.json");
  std::string bytes;
  bool notFound = false;
  base::Status read = base::readFile(previous, bytes, &notFound);
  // A missing file is tested before the read status, because here it is a normal first start and
  // not an error.
  if (notFound) {
    path = target;
    return base::Status::OK();
  }
  if (!read.ok()) return read;

  // The decoded rooms are thrown away; only the verdict counts. Without this check a broken file
  // would become the target, and later starts take an existing target without looking at its
  // content.
  rooms::Rooms check;
  if (!rooms::decodeRooms(bytes, check).ok()) {
    return base::Status::Error("Arquivo de servidores anterior inválido");
  }
  base::Status copied = base::saveFile(target, bytes);
  if (!copied.ok()) return copied;
  path = target;
  return base::Status::OK();
}

base::Status loadRooms(const std::string& path, rooms::Rooms& out) {
  std::string bytes;
  bool notFound = false;
  base::Status read = base::readFile(path, bytes, &notFound);
  rooms::Rooms loaded;
  // A missing file still goes on to the journal, so rooms recorded only there come back.
  if (!notFound) {
    if (!read.ok()) return read;
    if (base::Status s = rooms::decodeRooms(bytes, loaded); !s.ok()) return s;
  }
  // Changes are laid over the file's rooms: a change without a value removes the room, any other
  // replaces it whole.
  base::Status replayed = store::replayJournal(path, [&](const store::entityChange& change) {
    if (!change.value) {
      loaded.erase(change.key);
      return base::Status::OK();
    }
    rooms::Room room;
    if (base::Status s = rooms::decodeRoom(*change.value, room); !s.ok()) return s;
    loaded[change.key] = std::move(room);
    return base::Status::OK();
  });
  if (!replayed.ok()) return replayed;
  // Handed over only after the file and the whole journal were read, so a failure never leaves the
  // caller with half the rooms.
  out = std::move(loaded);
  return base::Status::OK();
}

void assignMessageIDs(rooms::Rooms& all) {
  for (auto& [key, room] : all) {
    for (rooms::Message& m : room.Messages) {
      if (m.ID.empty()) m.ID = base::secret();
    }
  }
}

base::Status iceConfig(const std::string& rtcPath, bool sharedMedia, std::string& out, boost::json::value* object) {
  std::string bytes = R"({"iceServers":[]})";
  if (!rtcPath.empty()) {
    base::Status read = base::readFile(rtcPath, bytes);
    if (!read.ok()) return base::Status::Error("Arquivo ICE inválido.");
  }
  // The whole content must be one JSON value (surrounding white space allowed).
  std::optional<boost::json::value> parsed = base::parseWhole(bytes);
  if (!parsed) return base::Status::Error("Arquivo ICE inválido.");
  boost::json::value& v = *parsed;
  if (!v.is_object()) return base::Status::Error("O arquivo ICE precisa conter um objeto JSON.");
  // Overwrites a "sharedMedia" member the file may already have.
  v.get_object()["sharedMedia"] = sharedMedia;
  // The text has to be made before `v` is moved into `object`.
  out = base::toSortedJSON(v);
  if (object) *object = std::move(v);
  return base::Status::OK();
}

std::string contentSecurityPolicy(const media::mediaServer* media, std::string_view cloudSuffix) {
  std::string csp =
      "default-src 'self'; form-action 'self'; script-src 'self' 'wasm-unsafe-eval'; "
      "img-src 'self' data:; media-src 'self' blob:; frame-ancestors 'none'; "
      "object-src 'none'; base-uri 'none'";
  // Without a connect-src directive the browser applies default-src, so connections are limited to
  // 'self'.
  if (media == nullptr) return csp;
  std::string http = media->Origin;
  if (size_t at = http.find("ws"); at != std::string::npos) http.replace(at, 2, "http");
  csp += "; connect-src 'self' " + media->Origin + " " + http;
  auto parsed = boost::urls::parse_uri(media->URL);
  if (parsed && !cloudSuffix.empty()) {
    std::string host = base::toLower(parsed->host());
    if (host.size() >= cloudSuffix.size() &&
        host.compare(host.size() - cloudSuffix.size(), cloudSuffix.size(), cloudSuffix) == 0) {
      csp += " https://*" + std::string(cloudSuffix) + " wss://*" + std::string(cloudSuffix);
    }
  }
  return csp;
}

}  // namespace startup
