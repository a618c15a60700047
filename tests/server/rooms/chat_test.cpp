// Messages, text channels and reading them.
#include "room_fixture.h"

namespace rooms::testing {
namespace {

using ChatTest = RoomsTest;

TEST_F(ChatTest, PostingAMessage) {
  Tab ana = signIn("ana");
  std::string key = createRoom(ana);
  poll(ana, key, "\"profile\":{\"name\":\"Ana\",\"bio\":\"b\",\"color\":\"#010203\",\"adult\":true}");
  // Trimming comes before cutting: if the text were cut to 1000 first, the two leading spaces
  // would use up places and 998 characters would remain.
  http::Response w = act(ana, "message", key, "\"text\":\"  " + std::string(1200, 'x') + " \"");
  ASSERT_EQ(w.status(), 200) << w.body();
  // The part after the slash is the channel's ID. It is empty here because the message went to the
  // room's own list.
  EXPECT_EQ(w.sentHeaders().get("X-Tarvelo-Chat-Changed"), key + "/");
  json::value m = parse(w);
  EXPECT_EQ(m.at("text").as_string().size(), 1000u);
  // Each message carries the author's profile as it was set by the poll, but adult comes out false
  // although the poll sent true.
  EXPECT_EQ(m.at("profile"), json::parse("{\"name\":\"Ana\",\"bio\":\"b\",\"color\":\"#010203\",\"adult\":false}"));
  EXPECT_EQ(m.at("authorId").as_string(), "ana");
  EXPECT_EQ(m.at("time").as_int64(), base::unixMillis(clock.now()));
  // The field is left out for a person's message, not sent as false.
  EXPECT_FALSE(m.as_object().contains("bot"));
  EXPECT_EQ(m.at("id").as_string().size(), 32u);
  // What was answered is what the file holds.
  EXPECT_NE(fileBytes().find(w.body().substr(0, w.body().size() - 1)), std::string::npos);

  // Text is judged after trimming, so spaces alone count as empty.
  for (std::string text : {"", "   "}) {
    w = act(ana, "message", key, "\"text\":\"" + text + "\"");
    EXPECT_EQ(w.status(), 400);
    EXPECT_EQ(error(w), "Escreva uma mensagem.");
  }
  w = act(ana, "message", key, "\"text\":\"x\",\"channel\":\"nope\"");
  EXPECT_EQ(w.status(), 404);
  EXPECT_EQ(error(w), "Canal indisponível.");
  EXPECT_UNDONE(act(ana, "message", key, "\"text\":\"x\""), "Não foi possível salvar.");
}

TEST_F(ChatTest, DraftMakesTheSendIdempotent) {
  Tab ana = signIn("ana");
  std::string key = createRoom(ana);
  // Exactly 32 hex characters in mixed case, which is the form a draft must have to be used.
  const std::string draft = "0123456789abcdef0123456789ABCDEF";
  http::Response first = act(ana, "message", key, "\"text\":\"oi\",\"draft\":\"" + draft + "\"");
  ASSERT_EQ(first.status(), 200);
  // The ID is computed from the tab key and the draft, so sending the same draft again from this
  // tab leads to the same ID and the first message can be found.
  EXPECT_EQ(parse(first).at("id").as_string(), base::publicID(ana.key + draft));
  const std::string fileAfterFirst = fileBytes();
  clock.advance(std::chrono::seconds(3));
  http::Response again = act(ana, "message", key, "\"text\":\"oi de novo\",\"draft\":\"" + draft + "\"");
  EXPECT_EQ(again.status(), 200);
  // The repeat gets the stored message back byte for byte: the new text is dropped and the time is
  // still the first one, although the clock moved on by 3 seconds.
  EXPECT_EQ(again.body(), first.body());
  // Nothing was added, so no change is announced and the file stays as it was.
  EXPECT_FALSE(again.sentHeaders().has("X-Tarvelo-Chat-Changed"));
  EXPECT_EQ(fileBytes(), fileAfterFirst);
  EXPECT_EQ(room(key).Messages.size(), 1u);

  // A draft that is not 32 hex characters is ignored.
  for (std::string bad : std::vector<std::string>{"abc", std::string(32, 'z'), draft + "0"}) {
    // The three drafts are too short, not hex, and one character too long. Each request still
    // posts, under an ID that does not come from the draft.
    http::Response w = act(ana, "message", key, "\"text\":\"oi\",\"draft\":\"" + bad + "\"");
    EXPECT_NE(parse(w).at("id").as_string(), base::publicID(ana.key + bad));
  }
  // One message from the valid draft, sent twice, plus three from the ignored ones.
  EXPECT_EQ(room(key).Messages.size(), 4u);
}

TEST_F(ChatTest, ListsKeepTheNewest100) {
  Tab ana = signIn("ana");
  std::string key = createRoom(ana);
  // Posts m0 to m100, one more than the list holds, so m0 is the one pushed out.
  for (int i = 0; i < 101; ++i)
    ASSERT_EQ(act(ana, "message", key, "\"text\":\"m" + std::to_string(i) + "\"").status(), 200);
  // This refers to the live list, so the checks at the end see its state after the failed save.
  const auto& list = room(key).Messages;
  ASSERT_EQ(list.size(), 100u);
  EXPECT_EQ(list.front().Text, "m1");
  EXPECT_EQ(list.back().Text, "m100");
  EXPECT_EQ(fileBytes().find("\"m0\""), std::string::npos);
  // A failed save of a post to a full list puts back the message it dropped.
  EXPECT_UNDONE(act(ana, "message", key, "\"text\":\"m101\""), "Não foi possível salvar.");
  EXPECT_EQ(list.front().Text, "m1");
  EXPECT_EQ(list.size(), 100u);
}

TEST_F(ChatTest, TimeoutBlocksPostingButNotReading) {
  Tab ana = signIn("ana"), bia = signIn("bia");
  std::string key = createRoom(ana);
  join(bia, key);
  ASSERT_EQ(act(ana, "message", key, "\"text\":\"oi\"").status(), 200);
  ASSERT_EQ(act(ana, "timeoutMember", key, "\"target\":\"bia\",\"minutes\":5").status(), 200);
  http::Response w = act(bia, "message", key, "\"text\":\"oi\"");
  EXPECT_EQ(w.status(), 403);
  EXPECT_EQ(error(w), "A moderação pausou seu acesso ao chat.");
  // The clock has not moved, so bia's five minutes are still running while she reads.
  w = get(&bia, "/chat?room=" + key, &Service::chat);
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(parse(w).as_array().size(), 1u);
}

TEST_F(ChatTest, ChannelManagement) {
  Tab ana = signIn("ana"), bia = signIn("bia");
  std::string key = createRoom(ana);
  join(bia, key);
  // Moderator is deliberately the role tried here: it may remove messages, but managing channels
  // needs more.
  setRole(key, "bia", "moderator");
  http::Response w = act(bia, "newText", key, "\"name\":\"x\"");
  EXPECT_EQ(w.status(), 403);
  EXPECT_EQ(error(w), "Seu cargo não pode gerenciar canais.");

  ASSERT_EQ(act(ana, "newText", key, "\"name\":\"  geral  \"").body(), "{}\n");
  std::string id = room(key).Channels.at(0).ID;
  EXPECT_EQ(room(key).Channels.at(0).Name, "geral");
  // Names are compared without regard to letter case, so "Geral" clashes with the "geral" stored
  // above.
  w = act(ana, "newText", key, "\"name\":\"Geral\"");
  EXPECT_EQ(w.status(), 409);
  EXPECT_EQ(error(w), "Já existe um canal com esse nome.");
  // The check for duplicates has to pass over the channel being edited, or a change of letter case
  // would clash with the channel's own name.
  EXPECT_EQ(act(ana, "editText", key, "\"channel\":\"" + id + "\",\"name\":\"GERAL\"").status(), 200);
  EXPECT_EQ(room(key).Channels.at(0).Name, "GERAL");
  EXPECT_EQ(error(act(ana, "editText", key, "\"channel\":\"" + id + "\",\"name\":\" \"")),
            "Informe um nome para o canal.");
  EXPECT_EQ(error(act(ana, "editText", key, "\"channel\":\"nope\",\"name\":\"x\"")), "Canal indisponível.");
  EXPECT_EQ(error(act(ana, "deleteText", key, "\"channel\":\"nope\"")), "Canal indisponível.");
  // A long name is shortened, not refused: 40 characters go in and 32 are kept.
  ASSERT_EQ(act(ana, "newText", key, "\"name\":\"" + std::string(40, 'c') + "\"").status(), 200);
  EXPECT_EQ(room(key).Channels.at(1).Name, std::string(32, 'c'));

  // Renaming onto another channel's name (any letter case) is refused; its own name is fine.
  const std::string second = room(key).Channels.at(1).ID;
  w = act(ana, "editText", key, "\"channel\":\"" + second + "\",\"name\":\"geral\"");
  EXPECT_EQ(w.status(), 409);
  EXPECT_EQ(error(w), "Já existe um canal com esse nome.");
  EXPECT_EQ(room(key).Channels.at(1).Name, std::string(32, 'c'));

  // Creating, renaming and deleting each change memory as well as the file, so each needs its own
  // way back when the save fails.
  EXPECT_UNDONE(act(ana, "newText", key, "\"name\":\"z\""), "Não foi possível salvar o canal.");
  EXPECT_UNDONE(act(ana, "editText", key, "\"channel\":\"" + id + "\",\"name\":\"novo\""),
                "Não foi possível salvar o canal.");
  EXPECT_UNDONE(act(ana, "deleteText", key, "\"channel\":\"" + id + "\""), "Não foi possível salvar o canal.");

  // Deleting needs no name and takes the history with it; later channels move up.
  ASSERT_EQ(act(ana, "message", key, "\"channel\":\"" + id + "\",\"text\":\"historia\"").status(), 200);
  ASSERT_EQ(act(ana, "deleteText", key, "\"channel\":\"" + id + "\"").status(), 200);
  EXPECT_EQ(room(key).Channels.size(), 1u);
  EXPECT_EQ(room(key).Channels.at(0).Name, std::string(32, 'c'));
  // The text must be gone from the saved file too, not just from the room in memory.
  EXPECT_EQ(fileBytes().find("historia"), std::string::npos);

  // One channel is left after the deletion, and c1 to c18 bring the room to 19. The next one is
  // refused, so 19 is the most a room may have besides its own message list.
  for (int i = 1; i < 19; ++i) ASSERT_EQ(act(ana, "newText", key, "\"name\":\"c" + std::to_string(i) + "\"").status(), 200);
  w = act(ana, "newText", key, "\"name\":\"vinte\"");
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(error(w), "Limite de canais atingido.");
}

TEST_F(ChatTest, RemovingMessages) {
  Tab ana = signIn("ana"), bia = signIn("bia");
  std::string key = createRoom(ana);
  join(bia, key);
  ASSERT_EQ(act(ana, "newText", key, "\"name\":\"c\"").status(), 200);
  std::string channel = room(key).Channels.at(0).ID;
  std::string id = std::string(
      parse(act(bia, "message", key, "\"channel\":\"" + channel + "\",\"text\":\"apagar\"")).at("id").as_string());

  // bia wrote this message herself and is still refused: the right to remove comes from the role,
  // not from authorship.
  http::Response w = act(bia, "removeMessage", key, "\"channel\":\"" + channel + "\",\"target\":\"" + id + "\"");
  EXPECT_EQ(w.status(), 403);
  EXPECT_EQ(error(w), "Seu cargo não pode remover mensagens.");
  EXPECT_EQ(error(act(ana, "removeMessage", key, "\"channel\":\"nope\",\"target\":\"" + id + "\"")),
            "Canal indisponível.");
  EXPECT_UNDONE(act(ana, "removeMessage", key, "\"channel\":\"" + channel + "\",\"target\":\"" + id + "\""),
                "Não foi possível salvar a alteração.");

  // An unknown ID succeeds and rewrites the file unchanged.
  std::filesystem::remove(path);
  // The file was deleted just before, so finding it again with the contents of memory proves that
  // this request saved, even though no message matched.
  w = act(ana, "removeMessage", key, "\"channel\":\"" + channel + "\",\"target\":\"nope\"");
  EXPECT_EQ(w.body(), "{}\n");
  EXPECT_EQ(fileBytes(), memoryBytes());
  EXPECT_EQ(room(key).Channels.at(0).Messages.size(), 1u);

  setRole(key, "bia", "moderator");
  // The very request that was refused above now works, with nothing changed but bia's role.
  w = act(bia, "removeMessage", key, "\"channel\":\"" + channel + "\",\"target\":\"" + id + "\"");
  EXPECT_EQ(w.body(), "{}\n");
  // For a message in a channel, the header has the channel's ID after the slash.
  EXPECT_EQ(w.sentHeaders().get("X-Tarvelo-Chat-Changed"), key + "/" + channel);
  EXPECT_TRUE(room(key).Channels.at(0).Messages.empty());
}

TEST_F(ChatTest, ReadingChat) {
  Tab ana = signIn("ana"), eve = signIn("eve");
  std::string key = createRoom(ana);
  ASSERT_EQ(act(ana, "newText", key, "\"name\":\"c\"").status(), 200);
  std::string channel = room(key).Channels.at(0).ID;
  ASSERT_EQ(act(ana, "message", key, "\"text\":\"sala\"").status(), 200);

  http::Response w = get(&ana, "/chat?room=" + key, &Service::chat);
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.sentHeaders().get("Cache-Control"), "no-store");
  EXPECT_EQ(parse(w).at(0).at("text").as_string(), "sala");
  // An existing channel without messages answers null, not an empty array, so a reader must accept
  // both forms.
  w = get(&ana, "/chat?room=" + key + "&channel=" + channel, &Service::chat);
  EXPECT_EQ(w.body(), "null\n");

  // A null who is a signed-out caller and is told to sign in. Someone outside the room gets the
  // same 404 as for an unknown room or channel, so the answer does not reveal which keys exist.
  struct Case {
    const Tab* who;
    std::string target;
    int status;
    std::string error;
  } cases[] = {
      {nullptr, "/chat?room=" + key, 401, "Entre na sua conta."},
      {&eve, "/chat?room=" + key, 404, "Servidor ou canal indisponível."},
      {&ana, "/chat?room=nope", 404, "Servidor ou canal indisponível."},
      {&ana, "/chat?room=" + key + "&channel=nope", 404, "Servidor ou canal indisponível."},
      {&eve, "/chat-events?room=" + key, 404, "Servidor ou canal indisponível."},
  };
  for (const auto& c : cases) {
    w = get(c.who, c.target, &Service::chat);
    EXPECT_EQ(w.status(), c.status) << c.target;
    EXPECT_EQ(error(w), c.error) << c.target;
  }
  // The same handler serves /chat-events. It applies the access checks, as the last row above
  // shows, and then answers 204 with no body to those who pass.
  w = get(&ana, "/chat-events?room=" + key, &Service::chat);
  EXPECT_EQ(w.status(), 204);
  EXPECT_EQ(w.body(), "");
}

}  // namespace
}  // namespace rooms::testing
