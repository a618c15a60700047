// Text channels and messages: posting, channel management and reading.
#include <iterator>
#include <vector>

#include "base/clock.h"
#include "base/codec.h"
#include "base/random.h"
#include "base/text.h"
#include "server/accounts/account_store.h"
#include "server/rooms/answer.h"
#include "server/rooms/frame.h"

namespace rooms {

namespace {

// Stores and serves the messages of a room's text channels and lets admins manage those channels.
// messageAction and manageText run from roomAction under its lock, while chat is a request of its
// own and takes the lock itself. A change is made in memory, saved, and put back if the save
// fails; for posts, appendKept and takeBackAppend are the two halves of that, and bot posts use
// them too.
constexpr size_t kMessageRunes = 1000;
constexpr size_t kKeptMessages = 100;
constexpr size_t kMaxChannels = 19;

}  // namespace

// In place, so that a post moves the kept messages instead of copying every one of them.
std::vector<Message> appendKept(std::vector<Message>& list, Message m) {
  // Leaves room for the new message: with 99 kept nothing is dropped, with 100 one goes, and with
  // 103 four go, so that 99 remain and the new one makes 100.
  size_t drop = list.size() >= kKeptMessages ? list.size() - (kKeptMessages - 1) : 0;
  std::vector<Message> dropped(std::make_move_iterator(list.begin()),
                               std::make_move_iterator(list.begin() + static_cast<std::ptrdiff_t>(drop)));
  // The erased elements have already been moved into `dropped` and are hollow by now.
  list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(drop));
  list.push_back(std::move(m));
  return dropped;
}

void takeBackAppend(std::vector<Message>& list, std::vector<Message> dropped) {
  // Removes whatever is last, so this is right only straight after appendKept on the same list,
  // with nothing added in between.
  list.pop_back();
  list.insert(list.begin(), std::make_move_iterator(dropped.begin()), std::make_move_iterator(dropped.end()));
}

void Service::messageAction(http::Response& w, const std::string& roomKey, Room& room, const Caller& caller,
                            const std::string& tabKey, Member& tab, const Input& in, base::TimePoint now) {
  auto t = room.Timeouts.find(caller.accountID);
  // The stored end is compared with the current second, so an expired timeout no longer blocks
  // posting even while its entry remains.
  if (t != room.Timeouts.end() && t->second > base::unixSeconds(now)) {
    http::jsonFail(w, 403, "A moderação pausou seu acesso ao chat.");
    return;
  }
  std::string text = base::trimCut(in.Text, kMessageRunes);
  if (text.empty()) {
    http::jsonFail(w, 400, "Escreva uma mensagem.");
    return;
  }
  std::vector<Message>* list = room.messageList(in.Channel);
  if (!list) {
    http::jsonFail(w, 404, "Canal indisponível.");
    return;
  }
  std::string id;
  if (base::isHex(in.Draft, 32)) {
    // The same tab and draft give the same message id, so a client that resends after a lost
    // answer gets the stored message back instead of posting twice. This works while the message
    // is still among the kept ones of this channel. The tab key in the input keeps equal drafts of
    // two tabs apart.
    id = base::publicID(tabKey + in.Draft);
    for (const auto& m : *list) {
      if (m.ID == id) {
        std::string out;
        base::JSONWriter j(out);
        writeMessage(j, m);
        answerJSON(w, out);
        return;
      }
    }
  } else {
    // Without a valid draft the id is random, and a resend becomes a second message.
    id = base::secret();
  }
  Message m;
  m.ID = std::move(id);
  // A copy, so the message keeps the name and colour its author had when posting. The Adult flag
  // is cleared and does not travel with it.
  m.Profile = tab.Profile;
  m.Profile.Adult = false;
  m.Text = std::move(text);
  m.Time = base::unixMillis(now);
  m.AuthorID = caller.accountID;
  // `m` is copied into the list rather than moved, as the answer below is written from it.
  std::vector<Message> dropped = appendKept(*list, m);
  if (!save(roomKey).ok()) {
    takeBackAppend(*list, std::move(dropped));
    http::jsonFail(w, 500, "Não foi possível salvar.");
    return;
  }
  w.headers().set(kChatChanged, roomKey + "/" + in.Channel);
  std::string out;
  base::JSONWriter j(out);
  writeMessage(j, m);
  answerJSON(w, out);
}

Outcome Service::manageText(Room& room, const std::string& actorRole, const Input& in) {
  if (roleRank(actorRole) < roleRank("admin")) return {403, "Seu cargo não pode gerenciar canais."};
  const bool deleting = in.Action == "deleteText";
  std::string name = base::trimCut(in.Name, 32);
  if (!deleting && name.empty()) return {400, "Informe um nome para o canal."};
  int target = -1;
  for (size_t i = 0; i < room.Channels.size(); ++i) {
    const auto& c = room.Channels[i];
    // The id is tested before the name, so when a channel is edited its own name does not count as
    // a duplicate and a change of letter case goes through.
    if (c.ID == in.Channel) {
      target = int(i);
    } else if (!deleting && base::equalFold(c.Name, name)) {
      return {409, "Já existe um canal com esse nome."};
    }
  }
  // Edits go to a copy, so the error returns below leave the room as it was. The exchange further
  // down then yields the old list for undoing a failed save.
  std::vector<TextChannel> channels = room.Channels;
  if (in.Action == "newText") {
    if (channels.size() >= kMaxChannels) return {400, "Limite de canais atingido."};
    TextChannel c;
    c.ID = base::secret();
    c.Name = name;
    channels.push_back(std::move(c));
  } else if (in.Action == "editText") {
    if (target < 0) return {404, "Canal indisponível."};
    channels[target].Name = name;
  } else {
    if (target < 0) return {404, "Canal indisponível."};
    channels.erase(channels.begin() + target);
  }
  std::vector<TextChannel> old = std::exchange(room.Channels, std::move(channels));
  if (!save(room).ok()) {
    room.Channels = std::move(old);
    return {500, "Não foi possível salvar o canal."};
  }
  return {0, ""};
}

void Service::chat(const http::Request& req, http::Response& w) {
  http::jsonHeaders(w);
  accounts::identity id = accounts->identify(req);
  if (id.accountID.empty()) {
    http::jsonFail(w, 401, "Entre na sua conta.");
    return;
  }
  base::MutexLock lock(mu_);
  awaitRoom(req.query("room"));
  auto it = rooms_.find(req.query("room"));
  if (it == rooms_.end() || !it->second.Users.count(id.accountID)) {
    http::jsonFail(w, 404, "Servidor ou canal indisponível.");
    return;
  }
  // For this path the membership check is all that is done; the channel is not looked at.
  if (req.path == "/chat-events") {
    w.writeHeader(204);
    return;
  }
  const std::vector<Message>* list = it->second.messageList(req.query("channel"));
  if (!list) {
    http::jsonFail(w, 404, "Servidor ou canal indisponível.");
    return;
  }
  w.writeHeader(200);
  // Written straight into the body with the lock still held, because `list` points into the room.
  std::string& body = w.mutableBody();
  base::JSONWriter j(body);
  writeMessages(j, *list);
  body += '\n';
}

}  // namespace rooms
