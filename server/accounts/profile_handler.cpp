// GET and POST /profile, the member profile answer and profile picture serving.
#include <boost/json/object.hpp>

#include "base/json.h"
#include "base/random.h"
#include "base/text.h"
#include "server/accounts/account_store.h"
#include "server/profiles/profile.h"

namespace accounts {

namespace json = boost::json;

namespace {


// An unset icon or cover means that picture was not sent; handleProfile gives the profile a new
// Version when either is set.
struct profileInput {
  std::string name, bio, color, pronouns;
  bool adult = false;
  std::optional<std::string> icon, cover;
};

// The Content-Type must match exactly: "application/json; charset=utf-8" is refused. Field errors
// gather in the reader and are tested once at the end.
bool readProfileInput(const http::Request& req, profileInput& in) {
  if (req.header("Content-Type") != "application/json") return false;
  std::optional<json::value> body = base::parseFirst(req.body, kProfileBodyCap);
  if (!body) return false;
  base::ObjectReader r(*body);
  r.get("name", in.name);
  r.get("bio", in.bio);
  r.get("color", in.color);
  r.get("adult", in.adult);
  r.get("pronouns", in.pronouns);
  r.get("icon", in.icon);
  r.get("cover", in.cover);
  return r.ok();
}

}  // namespace

// Both methods end in the same answer, the public view of the account; a POST first replaces the
// account with a changed copy.
void accountStore::handleProfile(const http::Request& req, http::Response& w) {
  http::jsonHeaders(w);
  identity who = identify(req);
  if (who.accountID.empty()) return http::jsonFail(w, 401, "Entre na sua conta.");
  const bool posting = req.method == "POST";
  profileInput in;
  if (posting && !readProfileInput(req, in)) return http::jsonFail(w, 400, "Dados inválidos.");
  // Pictures are decoded before the lock, so other requests never wait on a decode.
  profiles::checkedArtwork pictures;
  if (posting) pictures = profiles::checkPictures(in.icon, in.cover);
  // A GET never fills pictures, so checkedArtwork has to start with ok true for it to get past
  // this test.
  if (!pictures.ok) return http::jsonFail(w, 400, "Imagem inválida ou grande demais.");

  std::optional<std::lock_guard<std::mutex>> writing;
  // writeMu_ comes before mu_, the order that commitAccount expects. A GET skips it and so does
  // not queue behind a save in progress.
  if (posting) writing.emplace(writeMu_);
  std::unique_lock<std::mutex> l(mu_);
  std::shared_ptr<Account> a = accountLocked(who.accountID);
  if (!a) return http::jsonFail(w, 401, "Conta indisponível.");
  if (posting) {
    // Starting from the saved settings keeps the old Version when no picture is sent; a first save
    // starts from defaults.
    profiles::accountProfile next = a->Settings.value_or(profiles::accountProfile{});
    // profileArtwork serves only the current Version, so new pictures end the old addresses while
    // an edit of text alone leaves them working.
    if (in.icon || in.cover) next.Version = base::secret();
    next.profile.Name = profiles::displayName(in.name);
    next.profile.Bio = base::trimCut(in.bio, 120);
    next.profile.Color = profiles::colorOrDefault(in.color);
    next.profile.Adult = in.adult;
    next.Pronouns = base::trimCut(in.pronouns, 30);
    next.Artwork = profiles::applyPictures(next.Artwork, pictures);

    // Changes go into a copy because commitAccount may release mu_ while it waits, and readers
    // must see the old account until the change is durable.
    auto changed = std::make_shared<Account>(*a);
    changed->Settings = std::move(next);
    if (!commitAccount(l, changed).ok()) return http::jsonFail(w, 500, "Não foi possível salvar o perfil.");
    // Lets the view below show what was just saved; after a failed commit this point is not
    // reached.
    a = std::move(changed);
  }
  json::object view = a->Settings ? a->Settings->publicView(a->ID) : json::object();
  w.writeHeader(200);
  w.write(base::toJSON(view) + "\n");
}

json::object accountStore::memberProfile(const std::string& targetID,
                                         const std::string& nameInRoom) const {
  // Takes mu_ itself, so a caller must not already hold lock().
  std::lock_guard<std::mutex> l(mu_);
  std::shared_ptr<Account> a = accountLocked(targetID);
  if (!a || !a->Settings) {
    json::object o;
    o.emplace("name", nameInRoom);
    return o;
  }
  json::object view = a->Settings->publicView(targetID);
  view.stable_erase("adult");
  view.stable_erase("version");
  return view;
}

void accountStore::profileArtwork(const http::Request& req, http::Response& w,
                                  const std::string& id, const std::string& version,
                                  const std::string& kind) {
  // Runs before mu_ is taken below, since identify() locks it too.
  identity who = identify(req);
  std::string bytes;
  if (!who.accountID.empty()) {
    std::lock_guard<std::mutex> l(mu_);
    std::shared_ptr<Account> a = accountLocked(id);
    if (a && a->Settings && a->Settings->Version == version) {
      if (kind == "icon") bytes = a->Settings->Artwork.Icon;
      if (kind == "cover") bytes = a->Settings->Artwork.Cover;
    }
  }
  // No session, an unknown account, an outdated version and an unknown kind all arrive here with
  // empty bytes, so the answer does not tell them apart. The picture was copied under the lock and
  // is sent without it.
  profiles::serveArtwork(w, bytes);
}

}  // namespace accounts
