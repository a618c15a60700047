/*
 * Carries out one social action for a signed-in account while the store's guard is held.
 * socialAction drops expired calls, finds the pair's friendship and live call, and passes them in
 * a Request to the method for the action, which writes one JSON answer or failure. Friendship
 * changes are built on a copy and go through socialStore::save, which may release the guard; calls
 * and request counters live in memory and are changed in place. The looked-up pointers are
 * therefore taken after the last wait and left alone once save has been called.
 */
#include "server/social/social_api.h"

#include <algorithm>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "base/json.h"
#include "base/random.h"
#include "base/text.h"
#include "server/media/media_server.h"

namespace social {

namespace json = boost::json;

namespace {

// Up to 12 requests for each account in a window of 60 seconds; the thirteenth gets status 429.
constexpr int kRequestsPerWindow = 12;
constexpr auto kRequestWindow = std::chrono::seconds(60);
constexpr size_t kMaxTextRunes = 2000;

constexpr char kSaveFailed[] = "Não foi possível salvar.";
constexpr char kNotFriends[] = "Aceite o pedido de amizade primeiro.";
constexpr char kCallUnavailable[] = "A ligação está indisponível agora.";
constexpr char kCallEnded[] = "Esta ligação já terminou.";

void answer(http::Response& w, const json::value& v) { w.write(base::toJSON(v) + "\n"); }
void answerEmpty(http::Response& w) { w.write("{}\n"); }

json::value contactValue(const socialContact& c) {
  json::object o;
  o["ID"] = c.ID;
  o["Name"] = c.Name;
  o["Avatar"] = c.Avatar;
  o["State"] = c.State;
  o["Presence"] = c.Presence;
  if (!c.LastIncoming.empty()) o["LastIncoming"] = c.LastIncoming;
  return o;
}

// Calls are keyed by pair, so finding one account means scanning them all. Ringing calls count
// too: while A rings B, a ring from C to A is refused.
bool inCall(const socialStore& store, const std::string& account) REQUIRES(store.guard()) {
  for (const auto& [key, c] : store.calls) {
    if (c.From == account || c.To == account) return true;
  }
  return false;
}

// Lives for one socialAction call and mostly refers to its arguments. Because in is a reference,
// the Target written by limitAndLookUp is what socialAction then uses to build the pair key. key,
// record and call are filled in after that.
struct Request {
  socialStore& store;
  socialPeers& peers;
  const media::mediaServer* media;
  base::TimePoint now;
  const std::string& caller;
  socialInput& in;
  http::Response& w;
  std::string key;      // pair key of caller and target
  friendship* record;   // the pair's friendship, or null
  directCall* call;     // the pair's live call, or null

  bool friends() const { return record && record->Accepted; }

  // Returns false (and answers) when the request must stop here.
  bool limitAndLookUp() REQUIRES(store.guard()) {
    // One window serves all callers. The first request 60 seconds or more after its start begins a
    // new one and clears every counter, which also keeps old accounts from piling up in the map.
    if (now - store.requestWindow >= kRequestWindow) {
      store.requestWindow = now;
      store.requestLimits.clear();
    }
    int& count = store.requestLimits[caller];
    if (count >= kRequestsPerWindow) {
      w.headers().set("Retry-After", "60");
      http::jsonFail(w, 429, "Muitos pedidos de amizade. Tente novamente em um minuto.");
      return false;
    }
    // Counted before the lookup, so a mistyped name or tag uses up one of the twelve. Requests
    // refused by the limit above add nothing.
    ++count;
    std::string friendID;
    bool callerHasTag = false;
    peers.findFriend(caller, base::trimSpace(in.Name), in.Tag, friendID, callerHasTag);
    // Checked before friendID, so a caller without a tag gets 409 whether or not the friend was
    // found.
    if (!callerHasTag) {
      http::jsonFail(w, 409, "Escolha sua tag antes de enviar pedidos.");
      return false;
    }
    if (friendID.empty()) {
      http::jsonFail(w, 404, "Confira o nome e a tag do seu amigo.");
      return false;
    }
    // Replaces whatever target the client sent: a friend request is addressed by name and tag
    // alone.
    in.Target = friendID;
    return true;
  }

  // The pair key is the same from both sides, so a record here may be a pending request in either
  // direction or an accepted friendship. Each of them blocks a new request.
  void request() REQUIRES(store.guard()) {
    if (in.Target == caller || record) {
      http::jsonFail(w, 400, "Confira os pedidos existentes. Você não pode se adicionar.");
      return;
    }
    friendship f;
    f.From = caller;
    f.To = in.Target;
    saveAndAnswer(f);
  }

  // Accepting and declining belong to the receiver, cancelling to the sender. If A asked B, an
  // accept from A compares To, which is B, with A and ends in 404. An accepted friendship cannot
  // be settled again, so it is not removed through here.
  void settle(bool callerIsSender, bool accept) REQUIRES(store.guard()) {
    if (!record || record->Accepted || (callerIsSender ? record->From : record->To) != caller) {
      http::jsonFail(w, 404, "Pedido de amizade indisponível.");
      return;
    }
    friendship f;  // empty From deletes the record
    if (accept) {
      f = *record;
      f.Accepted = true;
    }
    saveAndAnswer(f);
  }

  // While save waits, other requests may change the maps, so only key and f are used here and not
  // record or call.
  void saveAndAnswer(const friendship& f) REQUIRES(store.guard()) {
    if (!store.save(key, f).ok()) {
      http::jsonFail(w, 500, kSaveFailed);
      return;
    }
    answerEmpty(w);
  }

  void history() REQUIRES(store.guard()) {
    if (!friends()) {
      http::jsonFail(w, 403, kNotFriends);
      return;
    }
    answer(w, messagesValue(record->Messages));
  }

  void message() REQUIRES(store.guard()) {
    if (!friends()) {
      http::jsonFail(w, 403, kNotFriends);
      return;
    }
    std::string text = base::trimCut(in.Text, kMaxTextRunes);
    if (text.empty()) {
      http::jsonFail(w, 400, "Escreva uma mensagem.");
      return;
    }
    // The change is made on a copy, so a failed save leaves the stored conversation as it was.
    friendship f = *record;
    // Leaves room for the new message within kMaxMessages. With 250 stored, keep is 249 and the
    // oldest one is erased; with 10 stored, keep is 10 and nothing is erased.
    size_t keep = std::min(f.Messages.size(), kMaxMessages - 1);
    f.Messages.erase(f.Messages.begin(), f.Messages.end() - static_cast<std::ptrdiff_t>(keep));
    f.Messages.push_back(directMessage{base::secret(), caller, std::move(text), base::unixMillis(now)});
    saveAndAnswer(f);
  }

  void inbox() REQUIRES(store.guard()) {
    std::vector<socialContact> contacts;
    for (const auto& [k, f] : store.friends) {
      if (f.From != caller && f.To != caller) continue;
      const std::string& other = f.From == caller ? f.To : f.From;
      socialContact c;
      // A friendship whose other account no longer exists is left out of the list.
      if (!peers.contact(other, c)) continue;
      if (f.Accepted) {
        c.State = "friend";
        c.Presence = peers.presence(other, now);
        // Searches from the newest message back and stops at the first one the other person wrote,
        // passing over the caller's own later messages.
        for (auto m = f.Messages.rbegin(); m != f.Messages.rend(); ++m) {
          if (m->From == other) {
            c.LastIncoming = m->ID;
            break;
          }
        }
      } else {
        c.State = f.To == caller ? "incoming" : "outgoing";
        // peers.contact may have filled the avatar, and it is cleared here so that a pending entry
        // shows just the ID, name and direction of the request.
        c.Avatar.clear();
        c.Presence.clear();
        c.LastIncoming.clear();
      }
      contacts.push_back(std::move(c));
    }
    std::sort(contacts.begin(), contacts.end(),
              [](const socialContact& a, const socialContact& b) { return a.Name < b.Name; });
    json::array list;
    for (const auto& c : contacts) list.push_back(contactValue(c));
    // Stays null without a call. ring refuses an account that is already in one, so the first
    // match is the only one.
    json::value live = nullptr;
    for (const auto& [k, c] : store.calls) {
      if (c.From == caller || c.To == caller) {
        live = callValue(c);
        break;
      }
    }
    json::object o;  // keys in sorted order
    o["call"] = std::move(live);
    o["contacts"] = std::move(list);
    o["voiceAvailable"] = media != nullptr;
    answer(w, o);
  }

  // socialAction has already checked the friendship. Both sides must be free, which keeps each
  // account in at most one call.
  void ring() REQUIRES(store.guard()) {
    if (!media || inCall(store, caller) || inCall(store, in.Target)) {
      http::jsonFail(w, 409, kCallUnavailable);
      return;
    }
    directCall c;
    c.ID = base::secret();
    c.From = caller;
    c.To = in.Target;
    c.Started = now;
    // Starts the caller's silence clock together with the ringing clock. PeerSeen stays zero and
    // expireCalls ignores it until the call is accepted.
    c.CallerSeen = now;
    store.calls[key] = std::move(c);
    answerEmpty(w);
  }

  void acceptCall() REQUIRES(store.guard()) {
    if (call->To != caller || call->Accepted) {
      http::jsonFail(w, 409, "Esta ligação já foi atendida ou encerrada.");
      return;
    }
    call->Accepted = true;
    // Must be set together with Accepted: with PeerSeen still zero, the next expireCalls would
    // take the callee for silent and drop the call.
    call->PeerSeen = now;
    answerEmpty(w);
  }

  // A keepCall from the callee before answering changes nothing but still gets an empty answer.
  // The caller's keepCall does not prolong ringing, which is measured from Started.
  void keepCall() REQUIRES(store.guard()) {
    if (call->From == caller) {
      call->CallerSeen = now;
    } else if (call->Accepted) {
      call->PeerSeen = now;
    }
    answerEmpty(w);
  }

  void callToken() REQUIRES(store.guard()) {
    if (!call->Accepted || !media) {
      http::jsonFail(w, 409, "Aguarde a outra pessoa atender.");
      return;
    }
    socialContact self;
    peers.contact(caller, self);
    std::string token;
    // The room name comes from the call ID, so both people get a token for the same room.
    json::object grant = media::participantGrant(media::mediaRoomName("private", call->ID), {"microphone"});
    if (!media->signedToken(caller, self.Name, grant, token).ok()) {
      http::jsonFail(w, 500, "Não foi possível preparar a ligação.");
      return;
    }
    json::object o;
    o["token"] = token;
    o["url"] = media->URL;
    answer(w, o);
  }
};

}  // namespace

bool decodeSocialInput(const std::string& body, socialInput& out) {
  auto v = base::parseFirst(body, kMaxBodyBytes);
  if (!v) return false;
  base::ObjectReader r(*v);
  r.get("action", out.Action);
  r.get("target", out.Target);
  r.get("text", out.Text);
  r.get("call", out.Call);
  r.get("name", out.Name);
  r.get("tag", out.Tag);
  return r.ok();
}

void socialAction(socialStore& store, socialPeers& peers, const media::mediaServer* media,
                  base::TimePoint now, const std::string& caller, socialInput in, http::Response& w) {
  // Done first, so the lookups below and the busy check in ring do not see a call that has run
  // out.
  store.expireCalls(now);
  Request r{store, peers, media, now, caller, in, w, {}, nullptr, nullptr};
  r.store.assertGuardedBy(store.guard());  // the same store, under another name
  const std::string& action = in.Action;
  // Has to come before the pair key, because it fills in.Target for a friend request.
  if (action == "request" && !r.limitAndLookUp()) return;

  r.key = pairKey(caller, in.Target);
  // A change of the pair is checked against its durable record: wait for one being written.
  if (action == "request" || action == "acceptFriend" || action == "declineFriend" || action == "cancelFriend" ||
      action == "message")
    store.awaitPair(r.key);
  // Looked up after awaitPair, which may release the guard; a pointer taken earlier could refer to
  // an erased or outdated record.
  if (auto it = store.friends.find(r.key); it != store.friends.end()) r.record = &it->second;
  if (auto it = store.calls.find(r.key); it != store.calls.end()) r.call = &it->second;

  if (action == "inbox") return r.inbox();
  if (action == "request") return r.request();
  if (action == "acceptFriend") return r.settle(false, true);
  if (action == "declineFriend") return r.settle(false, false);
  if (action == "cancelFriend") return r.settle(true, false);
  if (action == "history") return r.history();
  if (action == "message") return r.message();

  bool callAction = action == "ring" || action == "acceptCall" || action == "keepCall" ||
                    action == "endCall" || action == "callToken";
  // An unknown action gets 400 here, before the friendship check could answer it with 403.
  if (!callAction) {
    http::jsonFail(w, 400, "Ação inválida.");
    return;
  }
  if (!r.friends()) {
    http::jsonFail(w, 403, kNotFriends);
    return;
  }
  if (action == "ring") return r.ring();
  // The ID must match as well as the pair, so a late request about an earlier call cannot touch a
  // newer one between the same two people.
  if (!r.call || r.call->ID != in.Call) {
    http::jsonFail(w, 404, kCallEnded);
    return;
  }
  if (action == "acceptCall") return r.acceptCall();
  if (action == "keepCall") return r.keepCall();
  if (action == "callToken") return r.callToken();
  // Either person may end the call, answered or still ringing, so this also serves as declining
  // it.
  store.calls.erase(r.key);  // endCall
  answerEmpty(w);
}

}  // namespace social
