// Bot installations and the bot message endpoint.
#include <future>

#include "server/rooms/room_fixture.h"

namespace rooms::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Gives each test a room owned by ana. Bots are managed through her signed-in actions, while bot
// requests go straight to the message endpoint with nothing but an Authorization header.
class BotsTest : public RoomsTest {
 protected:
  void SetUp() override {
    RoomsTest::SetUp();
    ana = signIn("ana");
    key = createRoom(ana);
  }
  // Takes the extra JSON members of the action, without braces, and returns the token from the
  // reply. Tests cut it by position: room key at 0 to 31, a dot, bot ID at 33 to 64, a separator,
  // and 64 characters of secret from 66 on, 130 in all.
  std::string createBot(const std::string& extra) {
    http::Response w = act(ana, "createBot", key, extra);
    EXPECT_EQ(w.status(), 200) << w.body();
    return std::string(parse(w).at("token").as_string());
  }
  // The authorization value is sent as given, so callers write the "Bearer " scheme themselves and
  // can also send a broken one. An empty value sends no header at all.
  http::Response bot(const std::string& method, const std::string& authorization, const std::string& body = "") {
    http::Request req;
    req.method = method;
    req.setTarget("/bots/messages");
    if (!authorization.empty()) req.headers.set("Authorization", authorization);
    req.headers.set("Content-Type", "application/json");
    req.body = body;
    http::Response w;
    svc->botMessages(req, w);
    return w;
  }
  Tab ana;
  std::string key;
};

TEST_F(BotsTest, Management) {
  // An admin role is not enough to manage bots; only the owner may.
  Tab bia = signIn("bia");
  join(bia, key);
  setRole(key, "bia", "admin");
  http::Response w = act(bia, "listBots", key);
  EXPECT_EQ(w.status(), 403);
  EXPECT_EQ(error(w), "Só o dono do servidor pode gerenciar bots.");

  // The name is trimmed first and then cut, so the 40 letters between the spaces become 32.
  std::string token = createBot("\"name\":\"  " + std::string(40, 'b') + " \",\"type\":\"read\"");
  ASSERT_EQ(token.size(), 130u);
  EXPECT_EQ(token.substr(0, 33), key + ".");
  // A copy, because the ID is still needed after the bot has been removed. The room has a single
  // bot here, so begin() is the right one.
  const botInstallation installed = *room(key).Bots.begin()->second;
  EXPECT_EQ(installed.Name, std::string(32, 'b'));
  EXPECT_TRUE(installed.Read);
  EXPECT_EQ(installed.Digest, base::sessionDigest(token.substr(66)));
  EXPECT_EQ(fileBytes().find(token.substr(66)), std::string::npos);  // only the digest is stored

  w = act(ana, "listBots", key);
  EXPECT_EQ(w.body(), "[{\"id\":\"" + installed.ID + "\",\"name\":\"" + std::string(32, 'b') +
                          "\",\"channel\":\"\",\"read\":true}]\n");

  for (std::string bad : {"\"name\":\" \"", "\"name\":\"x\",\"channel\":\"nope\""})
    EXPECT_EQ(error(act(ana, "createBot", key, bad)), "Informe nome, canal válido e confira o limite de 12 bots.");
  // Eleven more bots join the first one and reach the limit of 12. The two bad requests above must
  // not have taken a place.
  for (int i = 1; i < 12; ++i) createBot("\"name\":\"b" + std::to_string(i) + "\",\"type\":\"READ\"");
  int readers = 0;
  for (const auto& [id, b] : room(key).Bots) readers += b->Read;
  EXPECT_EQ(readers, 1);  // "READ" is not "read"
  EXPECT_EQ(error(act(ana, "createBot", key, "\"name\":\"treze\"")),
            "Informe nome, canal válido e confira o limite de 12 bots.");

  EXPECT_UNDONE(act(ana, "removeBot", key, "\"target\":\"" + installed.ID + "\""), "Não foi possível revogar o bot.");
  // The same request now succeeds, which shows that the failed one left the bot installed.
  EXPECT_EQ(act(ana, "removeBot", key, "\"target\":\"" + installed.ID + "\"").body(), "{}\n");
  EXPECT_EQ(error(act(ana, "removeBot", key, "\"target\":\"" + installed.ID + "\"")), "Bot indisponível.");
  EXPECT_EQ(bot("GET", "Bearer " + token).status(), 401);
  // The removal left 11 bots, so this request is within the limit and its error can only come from
  // saving.
  EXPECT_UNDONE(act(ana, "createBot", key, "\"name\":\"x\""), "Não foi possível salvar o bot.");
}

TEST_F(BotsTest, MalformedTokensAreRefusedBeforeTheLock) {
  std::string token = createBot("\"name\":\"b\",\"type\":\"read\"");
  // Holding the service lock proves the refusals never wait for it.
  std::unique_lock<base::Mutex> held(svc->mutex());
  // The cases cover a missing header, a lower-case scheme, tokens of 129 and 131 characters and a
  // token without its scheme. The other three keep the length of 130 and break the layout: a dot
  // inside the bot ID, no dots at all, and the first dot moved from position 32 to 31.
  for (std::string auth : std::vector<std::string>{"", "bearer " + token, "Bearer " + token.substr(1),
                           "Bearer " + token + "x", "Bearer " + token.substr(0, 40) + "." + token.substr(41),
                           "Bearer " + std::string(130, 'a'), "Bearer " + token.substr(0, 31) + ".a" + token.substr(33), token}) {
    // The call runs on another thread so that a request stuck on the lock shows up as a timeout
    // instead of hanging the test.
    auto answer = std::async(std::launch::async, [&] { return bot("GET", auth); });
    if (answer.wait_for(seconds(5)) != std::future_status::ready) {
      // The lock has to go before the wait below, or the blocked request could never finish and
      // neither could the test.
      held.unlock();
      ADD_FAILURE() << "waited for the service lock: " << auth;
      answer.wait();
      return;
    }
    http::Response w = answer.get();
    EXPECT_EQ(w.status(), 401) << auth;
    EXPECT_EQ(error(w), "Credencial de bot inválida.");
    EXPECT_EQ(w.sentHeaders().get("Content-Type"), "application/json");
  }
}

TEST_F(BotsTest, WrongCredentialsAnswerTheSame) {
  std::string token = createBot("\"name\":\"b\",\"type\":\"read\"");
  // Each of the three tokens keeps the valid layout and replaces one part: secret, room key or bot
  // ID. The equal replies do not tell a caller which part was wrong.
  std::string wrongSecret = token.substr(0, 66) + std::string(64, '0');
  std::string wrongRoom = std::string(32, 'f') + token.substr(32);
  std::string wrongBot = token.substr(0, 33) + std::string(32, 'f') + token.substr(65);
  for (const std::string& t : {wrongSecret, wrongRoom, wrongBot}) {
    http::Response w = bot("GET", "Bearer " + t);
    EXPECT_EQ(w.status(), 401);
    EXPECT_EQ(error(w), "Credencial de bot inválida.");
  }
  // The clock has not moved, so this also shows that the attempt with the wrong secret did not
  // start the bot's two-second read gap.
  EXPECT_EQ(bot("GET", "Bearer " + token).status(), 200);
}

TEST_F(BotsTest, ReadingWithTwoSecondGaps) {
  ASSERT_EQ(act(ana, "message", key, "\"text\":\"oi\"").status(), 200);
  std::string reader = "Bearer " + createBot("\"name\":\"r\",\"type\":\"read\"");
  // Without a type the bot can write but not read.
  std::string writer = "Bearer " + createBot("\"name\":\"w\"");
  http::Response w = bot("GET", writer);
  EXPECT_EQ(w.status(), 403);
  EXPECT_EQ(error(w), "Este bot pode apenas enviar mensagens.");

  w = bot("GET", reader);
  ASSERT_EQ(w.status(), 200);
  const Message& m = room(key).Messages.at(0);
  EXPECT_EQ(w.body(), "[{\"id\":\"" + m.ID + "\",\"author\":\"ana\",\"text\":\"oi\",\"time\":" +
                          std::to_string(m.Time) + ",\"bot\":false}]\n");
  // Retry-After gives the whole gap of 2 s, although only 500 ms of it remain.
  clock.advance(milliseconds(1500));
  w = bot("GET", reader);
  EXPECT_EQ(w.status(), 429);
  EXPECT_EQ(w.sentHeaders().get("Retry-After"), "2");
  EXPECT_EQ(error(w), "Aguarde para consultar mensagens.");
  clock.advance(milliseconds(500));  // 2 s after the last accepted read
  // The gap counts from the accepted read. Had the refused one at 1.5 s restarted it, this read at
  // 2 s would fail too.
  EXPECT_EQ(bot("GET", reader).status(), 200);
}

TEST_F(BotsTest, PostingWithThreeSecondGaps) {
  std::string writer = "Bearer " + createBot("\"name\":\"Robô\"");
  // An empty body, an array, a number as text, blank text and a text of 8200 characters are all
  // refused. None of them starts the posting gap, since the valid post below follows with no time
  // in between.
  for (std::string body : std::vector<std::string>{"", "[1]", "{\"text\":5}", "{\"text\":\"   \"}", "{\"text\":\"" + std::string(8200, 'a') + "\"}"}) {
    http::Response w = bot("POST", writer, body);
    EXPECT_EQ(w.status(), 400) << body.substr(0, 20);
    EXPECT_EQ(error(w), "Informe o texto da mensagem.");
  }
  // A text of 1500 characters is accepted but cut to 1000, unlike the one of 8200 above.
  http::Response w = bot("POST", writer, "{\"text\":\" " + std::string(1500, 'x') + " \"}");
  ASSERT_EQ(w.status(), 201) << w.body();
  // Nothing follows the slash because the bot is not bound to a channel and posts to the room
  // itself.
  EXPECT_EQ(w.sentHeaders().get("X-Tarvelo-Chat-Changed"), key + "/");
  const Message& m = room(key).Messages.back();
  EXPECT_EQ(w.body(), "{\"id\":\"" + m.ID + "\"}\n");
  EXPECT_TRUE(m.Bot);
  EXPECT_EQ(m.Text.size(), 1000u);
  EXPECT_EQ(m.Profile.Name, "Robô");
  // A bot's message has no author account; its displayed name comes from the installation.
  EXPECT_TRUE(m.AuthorID.empty());

  clock.advance(milliseconds(2999));
  w = bot("POST", writer, "{\"text\":\"x\"}");
  EXPECT_EQ(w.status(), 429);
  EXPECT_EQ(w.sentHeaders().get("Retry-After"), "3");
  EXPECT_EQ(error(w), "Aguarde para enviar outra mensagem.");
  // This completes 3000 ms since the accepted post, so the gap ends exactly at 3 s and the refused
  // post did not extend it.
  clock.advance(milliseconds(1));
  // A failed save moves no limit: the retry right after succeeds.
  EXPECT_UNDONE(bot("POST", writer, "{\"text\":\"x\"}"), "Não foi possível salvar a mensagem.");
  EXPECT_EQ(bot("POST", writer, "{\"text\":\"x\"}").status(), 201);
}

TEST_F(BotsTest, ChannelBoundBotAndTheHundredMessageWindow) {
  ASSERT_EQ(act(ana, "newText", key, "\"name\":\"c\"").status(), 200);
  std::string channel = room(key).Channels.at(0).ID;
  std::string writer = "Bearer " + createBot("\"name\":\"w\",\"channel\":\"" + channel + "\"");
  // Posts m0 to m100, one more than the channel keeps, so m0 drops out and m1 becomes the oldest.
  // The clock moves 3 s after each post to satisfy the gap.
  for (int i = 0; i < 101; ++i) {
    http::Response w = bot("POST", writer, "{\"text\":\"m" + std::to_string(i) + "\"}");
    ASSERT_EQ(w.status(), 201);
    EXPECT_EQ(w.sentHeaders().get("X-Tarvelo-Chat-Changed"), key + "/" + channel);
    clock.advance(seconds(3));
  }
  const auto& list = room(key).Channels.at(0).Messages;
  ASSERT_EQ(list.size(), 100u);
  EXPECT_EQ(list.front().Text, "m1");
  EXPECT_TRUE(room(key).Messages.empty());

  // Deleting the channel leaves the bot installed but without a channel.
  poll(ana, key);
  ASSERT_EQ(act(ana, "deleteText", key, "\"channel\":\"" + channel + "\"").status(), 200);
  // The loop moved the clock after its last post too, so the posting gap is over and the missing
  // channel is what causes the refusal.
  http::Response w = bot("POST", writer, "{\"text\":\"x\"}");
  EXPECT_EQ(w.status(), 404);
  EXPECT_EQ(error(w), "Canal indisponível.");
}

TEST_F(BotsTest, ReadingBotBoundToAChannelReadsOnlyThatChannel) {
  ASSERT_EQ(act(ana, "newText", key, "\"name\":\"c\"").status(), 200);
  std::string channel = room(key).Channels.at(0).ID;
  ASSERT_EQ(act(ana, "message", key, "\"text\":\"na sala\"").status(), 200);
  ASSERT_EQ(act(ana, "message", key, "\"channel\":\"" + channel + "\",\"text\":\"no canal\"").status(), 200);
  std::string reader = "Bearer " + createBot("\"name\":\"r\",\"type\":\"read\",\"channel\":\"" + channel + "\"");
  // A reading bot may also post. The read that follows at once is accepted, so posting does not
  // start the read gap.
  ASSERT_EQ(bot("POST", reader, "{\"text\":\"do bot\"}").status(), 201);
  http::Response w = bot("GET", reader);
  ASSERT_EQ(w.status(), 200) << w.body();
  json::value list = parse(w);
  // The list holds the channel's two messages, oldest first, and leaves out the one sent to the
  // room.
  ASSERT_EQ(list.as_array().size(), 2u) << w.body();
  EXPECT_EQ(list.at(0).at("text").as_string(), "no canal");
  EXPECT_FALSE(list.at(0).at("bot").as_bool());
  EXPECT_EQ(list.at(1).at("text").as_string(), "do bot");
  EXPECT_EQ(list.at(1).at("author").as_string(), "r");
  EXPECT_TRUE(list.at(1).at("bot").as_bool());

  // Without its channel the reader gets the same refusal as a writer.
  ASSERT_EQ(act(ana, "deleteText", key, "\"channel\":\"" + channel + "\"").status(), 200);
  // Gets past the two-second read gap, so that the answer is about the channel and not a 429.
  clock.advance(seconds(3));
  w = bot("GET", reader);
  EXPECT_EQ(w.status(), 404);
  EXPECT_EQ(error(w), "Canal indisponível.");
}

TEST_F(BotsTest, ReinstallingABotGivesANewToken) {
  std::string first = createBot("\"name\":\"b\",\"type\":\"read\"");
  std::string id = first.substr(33, 32);
  ASSERT_EQ(act(ana, "removeBot", key, "\"target\":\"" + id + "\"").status(), 200);
  std::string second = createBot("\"name\":\"b\",\"type\":\"read\"");
  // Both the ID and the secret change even though the name and type are the same, so the old token
  // cannot reach the new bot.
  EXPECT_NE(second.substr(33, 32), id);
  EXPECT_NE(second.substr(66), first.substr(66));
  EXPECT_EQ(bot("GET", "Bearer " + first).status(), 401);
  EXPECT_EQ(bot("GET", "Bearer " + second).status(), 200);
  EXPECT_EQ(room(key).Bots.size(), 1u);
}

}  // namespace
}  // namespace rooms::testing
