// The rooms service's social handlers: POST /social and the profile pictures that
// only the owner, accepted friends and room mates may see.
#include "server/accounts/account_store.h"
#include "server/media/media_server.h"
#include "server/rooms/service.h"
#include "server/social/social_api.h"
#include "server/social/social_store.h"

namespace rooms {

namespace {

// The social actions' view of the account store and of presence. Used with the
// service's lock held; each account call takes the account store's lock after it.
class servicePeers final : public social::socialPeers {
 public:
  explicit servicePeers(Service& s) : s_(s) {}

  void findFriend(const std::string& caller, const std::string& name, const std::string& tag,
                  std::string& friendID, bool& callerHasTag) override {
    auto l = s_.accounts->lock();
    auto found = s_.accounts->friendAccount(name, tag);
    friendID = found ? found->ID : std::string();
    auto self = s_.accounts->accountLocked(caller);
    callerHasTag = self && !self->Tag.empty();
  }

  bool contact(const std::string& accountID, social::socialContact& out) override {
    accounts::contactCard card;
    if (!s_.accounts->socialContact(accountID, card)) return false;
    out.ID = card.ID;
    out.Name = card.Name;
    out.Avatar = card.Avatar;
    return true;
  }

  // Called by the social actions, which run with the service's lock held.
  std::string presence(const std::string& accountID, base::TimePoint now) override REQUIRES(s_.mutex()) {
    return s_.userPresence(accountID, now);
  }

 private:
  Service& s_;
};

// Whether `viewer` may see the pictures of `owner`: an accepted friendship, or a
// room that has both as users.
bool maySeePictures(Service& s, const std::string& viewer, const std::string& owner) REQUIRES(s.mutex()) {
  if (s.social) {
    s.social->assertGuardedBy(s.mutex());
    auto f = s.social->friends.find(social::pairKey(viewer, owner));
    if (f != s.social->friends.end() && f->second.Accepted) return true;
  }
  bool shared = false;
  s.forEachRoom([&](const std::string&, const Room& room) {
    if (!shared && room.Users.count(viewer) && room.Users.count(owner)) shared = true;
  });
  return shared;
}

}  // namespace

void Service::socialAPI(const http::Request& req, http::Response& w) {
  http::jsonHeaders(w);
  accounts::identity who = accounts->identify(req);
  if (who.accountID.empty()) {
    http::jsonFail(w, 401, "Entre na sua conta.");
    return;
  }
  social::socialInput in;
  if (!social::decodeSocialInput(req.body, in)) {
    http::jsonFail(w, 400, "Dados inválidos.");
    return;
  }
  base::MutexLock l(mu_);
  social->assertGuardedBy(mu_);
  servicePeers peers(*this);
  social::socialAction(*social, peers, media.get(), clock.now(), who.accountID, std::move(in), w);
}

void Service::privateProfileArtwork(const http::Request& req, http::Response& w) {
  accounts::identity who = accounts->identify(req);
  if (who.accountID.empty()) {
    w.writeHeader(404);
    return;
  }
  const std::string owner = req.pathValue("id");
  if (who.accountID != owner) {
    bool allowed;
    {
      base::MutexLock l(mu_);
      allowed = maySeePictures(*this, who.accountID, owner);
    }
    if (!allowed) {
      w.writeHeader(404);
      return;
    }
  }
  w.headers().set("Cache-Control", "private, no-store");
  accounts->profileArtwork(req, w, owner, req.pathValue("version"), req.pathValue("kind"));
}

}  // namespace rooms
