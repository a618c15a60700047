#pragma once
// Profiles and pictures: the Profile record that travels with room members and
// messages, the artwork pair (icon and cover) with its picture rules, and the
// profile an account stores.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/json.h"
#include "base/json_writer.h"
#include "base/status.h"

namespace http {
class Response;
}

namespace profiles {

// Name, bio, colour and adult flag. JSON: {"name","bio","color","adult"}.
struct Profile {
  std::string Name;
  std::string Bio;
  std::string Color;
  bool Adult = false;
};

boost::json::object profileValue(const Profile& p);
// The same record written in place (rooms' answers and file).
void writeProfile(base::JSONWriter& w, const Profile& p);
// Reads "name", "bio", "color", "adult" from `r` (keys matched as ObjectReader does);
// absent keys leave the fields unchanged, a wrong type sets r's error.
void readProfile(base::ObjectReader& r, Profile& p);

// Two pictures as uploaded (PNG or JPEG bytes). JSON: {"Icon","Cover"}, padded
// Base64, each left out when empty.
struct artwork {
  std::string Icon;
  std::string Cover;
};

boost::json::object artworkValue(const artwork& a);
void writeArtwork(base::JSONWriter& w, const artwork& a);
void readArtwork(base::ObjectReader& r, artwork& a);

// Picture rules.
inline constexpr size_t kIconBytes = 12000;
inline constexpr size_t kCoverBytes = 30000;
inline constexpr int kPictureMaxWidth = 1200;
inline constexpr int kPictureMaxHeight = 600;

// True when `bytes` is a PNG or JPEG file of at most `maxBytes` bytes whose header
// states 1..1200 x 1..600 pixels and whose whole image decodes without error.
bool validPicture(std::string_view bytes, size_t maxBytes);

// One requested picture: nullopt keeps `current`, "" removes it, anything else must be
// padded standard Base64 of a valid picture. False when the request is refused.
bool updatePicture(const std::string& current, const std::optional<std::string>& requested,
                   size_t maxBytes, std::string& out);

// The pictures of a request, decoded and checked before any lock is taken (decoding
// takes milliseconds). nullopt keeps the current picture, "" removes it.
struct checkedArtwork {
  bool ok = true;  // false: a picture broke the rules ("Imagem inválida ou grande demais.")
  std::optional<std::string> icon;
  std::optional<std::string> cover;
};

// Applies the picture rules to both requested pictures, icon first.
checkedArtwork checkPictures(const std::optional<std::string>& icon,
                             const std::optional<std::string>& cover);
// The artwork that a checked request (ok) leaves: `current` with its pictures replaced.
artwork applyPictures(const artwork& current, const checkedArtwork& checked);

// `update` of artwork: icon first, then cover. On false `out` is unspecified and the
// caller must change nothing ("Imagem inválida ou grande demais.").
bool update(const artwork& current, const std::optional<std::string>& icon,
            const std::optional<std::string>& cover, artwork& out);

// Answers a picture: 404 with an empty body for empty bytes; else the sniffed
// Content-Type, Cache-Control "private, max-age=86400" unless one is already set, 200.
void serveArtwork(http::Response& w, std::string_view bytes);

// Trimmed, cut to 32 characters, "Visitante" when empty.
std::string displayName(std::string_view text);

// `text` when it is "#" plus six hex digits (case kept), else "#ffc928".
std::string colorOrDefault(std::string_view text);

// "/art/profile/" + id + "/" + version + "/" + kind.
std::string profileArtURL(std::string_view accountID, std::string_view version,
                          std::string_view kind);

// The profile an account stores: Profile's four keys at the top level, then
// "pronouns", "artwork" and "Version".
struct accountProfile {
  Profile profile;        // embedded: "name", "bio", "color", "adult"
  std::string Pronouns;   // at most 30 characters
  artwork Artwork;        // "artwork"
  std::string Version;    // new secret on every picture change; "" before any

  // The public view: name, bio, color, pronouns, adult, avatar, banner, version.
  boost::json::object publicView(std::string_view accountID) const;
};

boost::json::object accountProfileValue(const accountProfile& p);
// Reads a stored profile; a wrong type gives an error.
base::Status readAccountProfile(const boost::json::value& v, accountProfile& out);

}  // namespace profiles
