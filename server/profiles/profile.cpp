/*
 * Converts profiles and their pictures to and from JSON, and cleans the text fields that users
 * type. Each record has a builder of JSON values, and the shared ones also have a streaming writer
 * and a reader; their keys must agree, or stored data is lost on the next load. The account
 * profile is composed from the smaller records, while its public view replaces picture bytes with
 * links.
 */
#include "server/profiles/profile.h"

#include "base/codec.h"
#include "base/text.h"

namespace profiles {

namespace json = boost::json;

json::object profileValue(const Profile& p) {
  json::object o;
  o.reserve(4);
  o.emplace("name", p.Name);
  o.emplace("bio", p.Bio);
  o.emplace("color", p.Color);
  o.emplace("adult", p.Adult);
  return o;
}

// Must write the same keys as profileValue, since readProfile reads the output of either.
void writeProfile(base::JSONWriter& w, const Profile& p) {
  auto o = w.object();
  w.key("name").string(p.Name);
  w.key("bio").string(p.Bio);
  w.key("color").string(p.Color);
  w.key("adult").boolean(p.Adult);
}

void readProfile(base::ObjectReader& r, Profile& p) {
  r.get("name", p.Name);
  r.get("bio", p.Bio);
  r.get("color", p.Color);
  r.get("adult", p.Adult);
}

// A missing key stands for no picture, so a profile without pictures stores an empty object.
json::object artworkValue(const artwork& a) {
  json::object o;
  if (!a.Icon.empty()) o.emplace("Icon", base::bytesValue(a.Icon));
  if (!a.Cover.empty()) o.emplace("Cover", base::bytesValue(a.Cover));
  return o;
}

void writeArtwork(base::JSONWriter& w, const artwork& a) {
  auto o = w.object();
  if (!a.Icon.empty()) w.key("Icon").string(base::base64Encode(a.Icon));
  if (!a.Cover.empty()) w.key("Cover").string(base::base64Encode(a.Cover));
}

void readArtwork(base::ObjectReader& r, artwork& a) {
  r.getBytes("Icon", a.Icon);
  r.getBytes("Cover", a.Cover);
}

std::string displayName(std::string_view text) {
  std::string name = base::trimCut(text, 32);
  // Tested after trimming, so a name made only of spaces also becomes the default.
  if (name.empty()) return "Visitante";
  return name;
}

std::string colorOrDefault(std::string_view text) {
  auto hex = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  };
  // The length is checked before the digits are indexed. "#FFaa00" is returned as it stands;
  // "#fa0" and "ffaa00" get the default.
  if (text.size() == 7 && text[0] == '#') {
    bool ok = true;
    for (size_t i = 1; i < 7; ++i) ok = ok && hex(text[i]);
    if (ok) return std::string(text);
  }
  return "#ffc928";
}

// The version is part of the path, so a changed picture gets a new address and browsers do not
// show the copy they may keep for a day.
std::string profileArtURL(std::string_view accountID, std::string_view version,
                          std::string_view kind) {
  std::string url = "/art/profile/";
  url.append(accountID).append("/").append(version).append("/").append(kind);
  return url;
}

json::object accountProfile::publicView(std::string_view accountID) const {
  // Keys in byte order, as every map answer.
  json::object o;
  o.reserve(8);
  o.emplace("adult", profile.Adult);
  // The key stays even without a picture; an empty string tells the client that there is none.
  o.emplace("avatar", Artwork.Icon.empty() ? std::string() : profileArtURL(accountID, Version, "icon"));
  o.emplace("banner", Artwork.Cover.empty() ? std::string() : profileArtURL(accountID, Version, "cover"));
  o.emplace("bio", profile.Bio);
  o.emplace("color", profile.Color);
  o.emplace("name", profile.Name);
  o.emplace("pronouns", Pronouns);
  o.emplace("version", Version);
  return o;
}

json::object accountProfileValue(const accountProfile& p) {
  // Starting from profileValue puts the four basic keys at the top level, where readAccountProfile
  // looks for them.
  json::object o = profileValue(p.profile);
  o.emplace("pronouns", p.Pronouns);
  o.emplace("artwork", artworkValue(p.Artwork));
  o.emplace("Version", p.Version);
  return o;
}

// Fields are filled as they are read, so after an error `out` may hold part of the record and
// should be dropped.
base::Status readAccountProfile(const json::value& v, accountProfile& out) {
  base::ObjectReader r(v);
  readProfile(r, out.profile);
  r.get("pronouns", out.Pronouns);
  base::ObjectReader art = r.object("artwork");
  readArtwork(art, out.Artwork);
  r.get("Version", out.Version);
  // The nested reader keeps an error of its own, so both must be checked; a bad picture is
  // reported first.
  if (!art.ok()) return base::Status::Error(art.error());
  if (!r.ok()) return base::Status::Error(r.error());
  return base::Status::OK();
}

}  // namespace profiles
