// Bot installations (owner actions of /api) and the bot message endpoint.
#include <chrono>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/random.h"
#include "base/text.h"
#include "server/rooms/answer.h"
#include "server/rooms/frame.h"

namespace rooms {

namespace {

// Lets a room's owner install bots, and lets each bot post to one channel and, if allowed, read
// it. manageBots runs from roomAction with the lock held and gives out the bot's token once, in
// the createBot answer; the room keeps a digest of its secret part. botMessages is a request of
// its own that takes the lock itself: it splits the token, finds the room and the bot, compares
// digests, and then treats POST as sending and other methods as reading.
constexpr size_t kMaxBots = 12;
constexpr auto kReadGap = std::chrono::seconds(2);
constexpr auto kPostGap = std::chrono::seconds(3);

bool channelExists(const Room& room, const std::string& channel) {
  return room.messageList(channel) != nullptr;
}

// Splits "Bearer <room>.<id>.<secret>" into its pieces; false unless the form is exact.
bool parseToken(const std::string& header, std::string& roomKey, std::string& id, std::string& secretPart) {
  constexpr std::string_view prefix = "Bearer ";
  if (!header.starts_with(prefix)) return false;
  std::string_view token = std::string_view(header).substr(prefix.size());
  // The length is 32 + 1 + 32 + 1 + 64 = 130, which puts the dots at 32 and 65 and the start of
  // the secret at 66. Checking the size first keeps both index reads in range.
  if (token.size() != 130 || token[32] != '.' || token[65] != '.') return false;
  roomKey = std::string(token.substr(0, 32));
  id = std::string(token.substr(33, 32));
  secretPart = std::string(token.substr(66));
  // Exactly three pieces: no further dot anywhere.
  return roomKey.find('.') == std::string::npos && id.find('.') == std::string::npos &&
         secretPart.find('.') == std::string::npos;
}

}  // namespace

// What is neither listBots nor createBot is handled as a removal, so a new bot action admitted by
// roomAction needs its own branch here.
void Service::manageBots(http::Response& w, const std::string& roomKey, Room& room, const std::string& actorRole,
                         const Input& in) {
  if (actorRole != "owner") {
    http::jsonFail(w, 403, "Só o dono do servidor pode gerenciar bots.");
    return;
  }
  if (in.Action == "listBots") {
    std::string out;
    base::JSONWriter j(out);
    {
      auto a = j.array();
      for (const auto& [id, b] : room.Bots) {
        auto o = j.object();
        j.key("id").string(b->ID);
        j.key("name").string(b->Name);
        j.key("channel").string(b->Channel);
        j.key("read").boolean(b->Read);
      }
    }
    answerJSON(w, out);
    return;
  }
  if (in.Action == "createBot") {
    std::string name = base::trimCut(in.Name, 32);
    // With 12 bots installed the next one is refused. The message spells out the 12, so it has to
    // change together with kMaxBots.
    if (!channelExists(room, in.Channel) || name.empty() || room.Bots.size() >= kMaxBots) {
      http::jsonFail(w, 400, "Informe nome, canal válido e confira o limite de 12 bots.");
      return;
    }
    auto bot = std::make_shared<botInstallation>();
    bot->ID = base::secret();
    // Two secrets joined give the 64 characters that parseToken expects after the second dot.
    const std::string secretPart = base::secret() + base::secret();
    bot->Name = std::move(name);
    bot->Channel = in.Channel;
    // Any other Type gives a bot that can post but not read.
    bot->Read = in.Type == "read";
    // Since the digest alone is kept, the token cannot be shown again; a lost one means removing
    // the bot and creating another.
    bot->Digest = base::sessionDigest(secretPart);
    const std::string id = bot->ID;
    room.Bots[id] = bot;
    if (!save(roomKey).ok()) {
      room.Bots.erase(id);
      http::jsonFail(w, 500, "Não foi possível salvar o bot.");
      return;
    }
    std::string out;
    base::JSONWriter j(out);
    {
      auto o = j.object();
      j.key("token").string(roomKey + "." + id + "." + secretPart);
    }
    answerJSON(w, out);
    return;
  }
  // removeBot
  auto it = room.Bots.find(in.Target);
  if (it == room.Bots.end()) {
    http::jsonFail(w, 404, "Bot indisponível.");
    return;
  }
  // Keeps the record alive past the erase. If the save fails the same object goes back, so its
  // token and its rate limit times still hold.
  auto removed = it->second;
  room.Bots.erase(it);
  if (!save(roomKey).ok()) {
    room.Bots[in.Target] = removed;
    http::jsonFail(w, 500, "Não foi possível revogar o bot.");
    return;
  }
  answerEmpty(w);
}

void Service::botMessages(const http::Request& req, http::Response& w) {
  http::jsonHeaders(w);
  std::string roomKey, botID, secretPart;
  if (!parseToken(req.header("Authorization"), roomKey, botID, secretPart)) {
    http::jsonFail(w, 401, "Credencial de bot inválida.");
    return;
  }
  // Hashed before the lock is taken, so other requests do not wait for it.
  const std::string digest = base::sessionDigest(secretPart);

  base::MutexLock lock(mu_);
  const base::TimePoint now = clock.now();
  awaitRoom(roomKey);
  auto roomIt = rooms_.find(roomKey);
  std::shared_ptr<botInstallation> bot;
  if (roomIt != rooms_.end()) {
    auto b = roomIt->second.Bots.find(botID);
    if (b != roomIt->second.Bots.end()) bot = b->second;
  }
  // An unknown room, an unknown bot and a wrong secret get the same answer, so a caller cannot
  // tell which part was wrong. The constant-time comparison does not reveal through its duration
  // how much of the digest matched.
  if (!bot || !base::constantTimeEqual(digest, bot->Digest)) {
    http::jsonFail(w, 401, "Credencial de bot inválida.");
    return;
  }
  Room& room = roomIt->second;
  // The channel is looked up on each request because it can be deleted after the bot was created;
  // manageText leaves room.Bots alone.
  std::vector<Message>* list = room.messageList(bot->Channel);
  if (!list) {
    http::jsonFail(w, 404, "Canal indisponível.");
    return;
  }

  if (req.method != "POST") {
    if (!bot->Read) {
      http::jsonFail(w, 403, "Este bot pode apenas enviar mensagens.");
      return;
    }
    // A default TimePoint means no read so far. After a read at 10.0 s, one at 11.5 s gets 429 and
    // one at 12.0 s passes. A refusal leaves lastRead as it was, so asking too early does not
    // lengthen the wait. Retry-After is a literal that must follow kReadGap.
    if (bot->lastRead != base::TimePoint{} && now - bot->lastRead < kReadGap) {
      w.headers().set("Retry-After", "2");
      http::jsonFail(w, 429, "Aguarde para consultar mensagens.");
      return;
    }
    bot->lastRead = now;
    std::string out;
    base::JSONWriter j(out);
    {
      auto a = j.array();
      for (const Message& m : *list) {
        auto o = j.object();
        j.key("id").string(m.ID);
        j.key("author").string(m.Profile.Name);
        j.key("text").string(m.Text);
        j.key("time").number(m.Time);
        j.key("bot").boolean(m.Bot);
      }
    }
    answerJSON(w, out);
    return;
  }

  std::string text;
  {
    // An oversized body, broken JSON, a value that is no object and a reader error all leave the
    // text empty and end in the 400 below.
    auto v = req.body.size() <= kBotPostBodyCap ? base::parseFirst(req.body, kBotPostBodyCap) : std::nullopt;
    if (v && v->is_object()) {
      base::ObjectReader r(*v);
      r.get("text", text);
      if (!r.ok()) text.clear();
    }
  }
  text = base::trimCut(text, 1000);
  if (text.empty()) {
    http::jsonFail(w, 400, "Informe o texto da mensagem.");
    return;
  }
  if (bot->lastPost != base::TimePoint{} && now - bot->lastPost < kPostGap) {
    w.headers().set("Retry-After", "3");
    http::jsonFail(w, 429, "Aguarde para enviar outra mensagem.");
    return;
  }
  // AuthorID is left unset, as no account stands behind a bot's message.
  Message m;
  m.Bot = true;
  m.ID = base::secret();
  m.Profile.Name = bot->Name;
  m.Text = std::move(text);
  m.Time = base::unixMillis(now);
  // Copied because `m` is moved into the list before the answer needs its id.
  const std::string id = m.ID;
  std::vector<Message> dropped = appendKept(*list, std::move(m));
  if (!save(roomKey).ok()) {
    takeBackAppend(*list, std::move(dropped));
    http::jsonFail(w, 500, "Não foi possível salvar a mensagem.");
    return;
  }
  // Set after the save, so a post that failed to save does not make the bot wait.
  bot->lastPost = now;
  w.headers().set(kChatChanged, roomKey + "/" + bot->Channel);
  std::string out;
  base::JSONWriter j(out);
  {
    auto o = j.object();
    j.key("id").string(id);
  }
  out += '\n';
  w.writeHeader(201);
  w.write(out);
}

}  // namespace rooms
