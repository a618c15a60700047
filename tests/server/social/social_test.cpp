/*
 * Exercises the friend requests, messages, inbox and direct calls of the social service through
 * its action entry point, with a fake account source and a manual clock. Helpers build an input
 * and pass it to post, which runs the action under the store's guard and returns status, body and
 * Retry-After. Tests then compare that answer with the maps in memory and the saved JSON text.
 * Time moves only when a test advances the clock, so window and expiry limits are checked to the
 * exact second.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "base/codec.h"
#include "base/save.h"
#include "base/text.h"
#include "server/media/media_server.h"
#include "server/social/social_api.h"
#include "server/social/social_store.h"
#include "tests/support/jwt.h"
#include "tests/support/temp_dir.h"

namespace {

namespace json = boost::json;
namespace fs = std::filesystem;

// Copies of a store's maps, taken under its lock.
std::map<std::string, social::friendship> friendsOf(social::socialStore& s) {
  // The result is a temporary copy, so a reference taken into it dies with the full expression.
  // Keep a value, as the message tests do with list, when it is needed on a later line.
  base::MutexLock l(s.guard());
  return s.friends;
}
std::map<std::string, social::directCall> callsOf(social::socialStore& s) {
  base::MutexLock l(s.guard());
  return s.calls;
}
using social::socialInput;

struct Person {
  std::string name, tag, avatar;
};

// Accounts and presence as the account store and the rooms service would answer.
class FakePeers : public social::socialPeers {
 public:
  std::map<std::string, Person> accounts;
  std::map<std::string, std::string> presences;
  std::string lastName;  // name passed to the look-up

  // Fills friendID with the match, or leaves it empty when nobody matches. The tag must be equal
  // exactly while the name ignores case. An unknown caller counts as having no tag, so "zz" gets
  // the same refusal as Davi, whose tag is empty.
  void findFriend(const std::string& caller, const std::string& name, const std::string& tag,
                  std::string& friendID, bool& callerHasTag) override {
    lastName = name;
    auto self = accounts.find(caller);
    callerHasTag = self != accounts.end() && !self->second.tag.empty();
    friendID.clear();
    for (const auto& [id, p] : accounts) {
      if (p.tag == tag && base::equalFold(p.name, name)) friendID = id;
    }
  }
  // Returning false for an unknown ID leaves out untouched; the inbox test relies on this to make
  // an erased account disappear from the contacts.
  bool contact(const std::string& id, social::socialContact& out) override {
    auto it = accounts.find(id);
    if (it == accounts.end()) return false;
    out.ID = id;
    out.Name = it->second.name;
    out.Avatar = it->second.avatar;
    return true;
  }
  std::string presence(const std::string& id, base::TimePoint) override {
    auto it = presences.find(id);
    return it == presences.end() ? "offline" : it->second;
  }
};

// What one action sent back. The body stays raw so tests can compare exact bytes, including the
// final newline; json() parses it afresh on each call and throws if it is not JSON.
struct Answer {
  int status;
  std::string body, retryAfter;
  json::value json() const { return json::parse(body); }
};

class SocialTest : public ::testing::Test {
 protected:
  base::ManualClock clock;
  std::shared_ptr<social::socialStore> store;
  FakePeers peers;
  media::mediaServer mediaSettings;
  // Null means no media server. It is passed to the action on each post, so a test can change it
  // halfway and the next action sees the new value.
  const media::mediaServer* media = nullptr;
  support::TempDir tmp{"tarvelo-social"};
  // Must stay declared after tmp, because members are initialised in declaration order and this
  // reads tmp.path().
  fs::path dir = tmp.path();

  void SetUp() override {
    // The file does not exist yet, and a missing file loads as an empty store, so each test begins
    // without friendships or calls.
    ASSERT_TRUE(social::loadSocial((dir / "data.amizades").string(), store).ok());
    // Ana, Bruno and Carla have tags and can send requests. Davi has none, which covers the
    // refusal for callers without a tag. Carla has no avatar.
    peers.accounts = {{"a1", {"Ana", "0420", "/art/profile/a1/v1/icon"}},
                      {"b2", {"Bruno", "1111", "/art/profile/b2/v1/icon"}},
                      {"c3", {"Carla", "2222", ""}},
                      {"d4", {"Davi", "", ""}}};
    mediaSettings.URL = "wss://media.example.com";
    mediaSettings.Key = "key";
    mediaSettings.Secret = std::string(32, 'k');
    // Points at the same clock that post reads, so tokens and call expiry share one time.
    mediaSettings.clock = &clock;
  }

  // Runs one action as the caller, holding the guard for the whole of it. friendsOf, callsOf and
  // callID take that guard themselves, so they belong before or after a post and not inside it.
  Answer post(const std::string& caller, socialInput in) {
    http::Response w;
    base::MutexLock l(store->guard());
    social::socialAction(*store, peers, media, clock.now(), caller, std::move(in), w);
    return {w.status(), w.body(), w.sentHeaders().get("Retry-After")};
  }
  Answer act(const std::string& caller, const std::string& action, const std::string& target = "",
             const std::string& call = "") {
    socialInput in;
    in.Action = action;
    in.Target = target;
    in.Call = call;
    return post(caller, in);
  }
  Answer ask(const std::string& caller, const std::string& name, const std::string& tag) {
    socialInput in;
    in.Action = "request";
    in.Name = name;
    in.Tag = tag;
    return post(caller, in);
  }
  Answer say(const std::string& caller, const std::string& target, const std::string& text) {
    socialInput in;
    in.Action = "message";
    in.Target = target;
    in.Text = text;
    return post(caller, in);
  }
  // Sends the request from a and accepts it as b, so From is a. It uses up one of a's requests in
  // the current window. A failed ASSERT returns from this helper only; the calling test goes on.
  void befriend(const std::string& a, const std::string& b) {
    const Person& p = peers.accounts.at(b);
    ASSERT_EQ(ask(a, p.name, p.tag).status, 200);
    ASSERT_EQ(act(b, "acceptFriend", a).status, 200);
  }
  std::string fileText() {
    std::string text;
    // EXPECT rather than ASSERT, since a fatal assertion can only be used in a function returning
    // void.
    EXPECT_TRUE(base::readFile((dir / "data.amizades").string(), text).ok());
    return text;
  }
};

void expectFail(const Answer& a, int status, const std::string& message) {
  EXPECT_EQ(a.status, status) << a.body;
  EXPECT_EQ(a.body, "{\"error\":\"" + message + "\"}\n");
}

TEST_F(SocialTest, DecodeInput) {
  socialInput in;
  // Keys match whatever their case, and the unknown key "extra" is ignored.
  ASSERT_TRUE(social::decodeSocialInput(R"({"ACTION":"message","Target":"b2","text":"oi","extra":1})", in));
  EXPECT_EQ(in.Action, "message");
  EXPECT_EQ(in.Target, "b2");
  EXPECT_EQ(in.Text, "oi");
  socialInput bad;
  EXPECT_FALSE(social::decodeSocialInput("not json", bad));
  EXPECT_FALSE(social::decodeSocialInput(R"({"action":5})", bad));
  // This body is well-formed JSON, so it is refused for its length and not its syntax.
  EXPECT_FALSE(social::decodeSocialInput(R"({"action":"inbox","text":")" + std::string(8200, 'x') + "\"}", bad));
  // Reading stops after the first JSON value, so text behind it is tolerated here, whereas loading
  // the store's file refuses it.
  EXPECT_TRUE(social::decodeSocialInput(R"({"action":"inbox"} trailing)", bad));
}

TEST_F(SocialTest, RequestLookUpAndRefusals) {
  expectFail(ask("d4", "Ana", "0420"), 409, "Escolha sua tag antes de enviar pedidos.");
  expectFail(ask("zz", "Ana", "0420"), 409, "Escolha sua tag antes de enviar pedidos.");
  expectFail(ask("b2", "Ana", "0421"), 404, "Confira o nome e a tag do seu amigo.");
  expectFail(ask("a1", "Ana", "0420"), 400, "Confira os pedidos existentes. Você não pode se adicionar.");
  // The name is trimmed before the look-up but keeps its case: "  aNA \t" arrives as "aNA", and
  // the fake's case-blind comparison finds Ana.
  Answer ok = ask("b2", "  aNA \t", "0420");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "{}\n");
  EXPECT_EQ(peers.lastName, "aNA");
  // Again, or the other way round: the pair already has a record.
  expectFail(ask("b2", "Ana", "0420"), 400, "Confira os pedidos existentes. Você não pode se adicionar.");
  expectFail(ask("a1", "Bruno", "1111"), 400, "Confira os pedidos existentes. Você não pode se adicionar.");
  // The key puts a1 before b2 although b2 asked, so both directions share one record and From
  // alone tells who sent the request. A record without messages is saved with null, not an empty
  // list.
  EXPECT_EQ(fileText(), R"({"a1:b2":{"From":"b2","To":"a1","Accepted":false,"Messages":null}})");
}

TEST_F(SocialTest, RequestWindow) {
  // Failed look-ups count too: these twelve 404 answers use up the window, so the next request is
  // refused even though it names a real account.
  for (int i = 0; i < 12; ++i) EXPECT_EQ(ask("b2", "Nobody", "0000").status, 404);
  Answer refused = ask("b2", "Ana", "0420");
  expectFail(refused, 429, "Muitos pedidos de amizade. Tente novamente em um minuto.");
  EXPECT_EQ(refused.retryAfter, "60");
  EXPECT_EQ(ask("c3", "Ana", "0420").status, 200);  // other accounts are unaffected
  clock.advance(std::chrono::seconds(59));
  // At 59 s the window is still closed, and this refused attempt does not prolong it: one second
  // later, 60 s after the window began, a request passes.
  EXPECT_EQ(ask("b2", "Ana", "0420").status, 429);
  clock.advance(std::chrono::seconds(1));
  EXPECT_EQ(ask("b2", "Ana", "0420").status, 200);
  // The new window began with that request: 11 more, then refused again.
  for (int i = 0; i < 11; ++i) EXPECT_EQ(ask("b2", "Nobody", "0000").status, 404);
  EXPECT_EQ(ask("b2", "Nobody", "0000").status, 429);
}

TEST_F(SocialTest, FriendStateMachine) {
  // While a request is pending, only the receiver may accept or decline and only the sender may
  // cancel. The wrong side gets the same 404 as a request that does not exist.
  ASSERT_EQ(ask("a1", "Bruno", "1111").status, 200);  // a1 -> b2 pending
  const std::string gone = "Pedido de amizade indisponível.";
  expectFail(act("a1", "acceptFriend", "b2"), 404, gone);   // the sender cannot accept
  expectFail(act("b2", "cancelFriend", "a1"), 404, gone);   // the receiver cannot cancel
  expectFail(act("a1", "declineFriend", "b2"), 404, gone);
  expectFail(act("a1", "history", "b2"), 403, "Aceite o pedido de amizade primeiro.");
  expectFail(say("a1", "b2", "oi"), 403, "Aceite o pedido de amizade primeiro.");
  EXPECT_EQ(act("a1", "cancelFriend", "b2").status, 200);
  // Cancelling deletes the record instead of marking it, which is why the pair can send a new
  // request afterwards.
  EXPECT_EQ(fileText(), "{}");
  expectFail(act("b2", "acceptFriend", "a1"), 404, gone);

  ASSERT_EQ(ask("a1", "Bruno", "1111").status, 200);
  EXPECT_EQ(act("b2", "declineFriend", "a1").status, 200);
  EXPECT_TRUE(friendsOf(*store).empty());

  ASSERT_EQ(ask("a1", "Bruno", "1111").status, 200);
  EXPECT_EQ(act("b2", "acceptFriend", "a1").status, 200);
  EXPECT_EQ(fileText(), R"({"a1:b2":{"From":"a1","To":"b2","Accepted":true,"Messages":null}})");
  // No action ends a friendship.
  expectFail(act("b2", "declineFriend", "a1"), 404, gone);
  expectFail(act("a1", "cancelFriend", "b2"), 404, gone);
  Answer history = act("b2", "history", "a1");
  EXPECT_EQ(history.status, 200);
  // A friendship without messages answers history with null, matching the form in the saved file.
  EXPECT_EQ(history.body, "null\n");
  expectFail(act("a1", "unfriend", "b2"), 400, "Ação inválida.");
}

TEST_F(SocialTest, MessagesKeepNewest250) {
  befriend("a1", "b2");
  expectFail(say("a1", "b2", " \t\n "), 400, "Escreva uma mensagem.");
  // Trimming comes before cutting. Cutting first would keep the two leading spaces and leave only
  // 1998 letters, but the stored text has 2000.
  ASSERT_EQ(say("a1", "b2", "  " + std::string(2500, 'x') + "  ").status, 200);
  ASSERT_EQ(friendsOf(*store).at("a1:b2").Messages.size(), 1u);
  EXPECT_EQ(friendsOf(*store).at("a1:b2").Messages[0].Text, std::string(2000, 'x'));
  std::string accented;
  // Each of these letters takes two bytes in UTF-8, so 2001 of them show that the limit counts
  // characters: 2000 are kept, about 4000 bytes.
  for (int i = 0; i < 2001; ++i) accented += "é";
  ASSERT_EQ(say("b2", "a1", accented).status, 200);
  EXPECT_EQ(base::runeCount(friendsOf(*store).at("a1:b2").Messages[1].Text), 2000u);

  // Messages 2 to 250 are 249 more, which with the two above makes 251, one over the limit, so
  // exactly the oldest is dropped. Even numbers come from a1, so "m250" is Ana's.
  for (int i = 2; i < 251; ++i) {
    clock.advance(std::chrono::milliseconds(1));
    ASSERT_EQ(say(i % 2 ? "b2" : "a1", i % 2 ? "a1" : "b2", "m" + std::to_string(i)).status, 200);
  }
  // Copies the list out of the temporary map, since it is used over the following lines.
  const auto list = friendsOf(*store).at("a1:b2").Messages;
  ASSERT_EQ(list.size(), 250u);
  EXPECT_TRUE(list.front().Text == base::cutRunes(accented, 2000));  // the first message is gone
  EXPECT_EQ(list.back().Text, "m250");
  EXPECT_EQ(list.back().From, "a1");
  EXPECT_EQ(list.back().Time, base::unixMillis(clock.now()));
  EXPECT_TRUE(base::isLowerHex(list.back().ID, 32));

  json::value h = act("a1", "history", "b2").json();
  ASSERT_EQ(h.as_array().size(), 250u);
  EXPECT_EQ(json::serialize(h.as_array().back()),
            R"({"ID":")" + list.back().ID + R"(","From":"a1","Text":"m250","Time":)" +
                std::to_string(list.back().Time) + "}");
}

TEST_F(SocialTest, FailedWriteLeavesRecord) {
  befriend("a1", "b2");
  ASSERT_EQ(say("a1", "b2", "primeira").status, 200);
  std::string before = fileText();
  fs::create_directories(dir / "data.amizades.tmp");  // makes every write fail
  expectFail(say("a1", "b2", "segunda"), 500, "Não foi possível salvar.");
  // Memory must agree with the file after a failed write: the second message is absent from both,
  // and below, a failed request, accept or cancel likewise leaves the record as it was.
  EXPECT_EQ(friendsOf(*store).at("a1:b2").Messages.size(), 1u);
  expectFail(ask("a1", "Carla", "2222"), 500, "Não foi possível salvar.");
  EXPECT_EQ(friendsOf(*store).count(social::pairKey("a1", "c3")), 0u);
  EXPECT_EQ(fileText(), before);  // the file holds the last good state
  // Writes work again once the folder is gone. The request from Carla makes a pending record, on
  // which accept and cancel can then be made to fail.
  fs::remove_all(dir / "data.amizades.tmp");
  ASSERT_EQ(ask("c3", "Ana", "0420").status, 200);
  std::string lastGood = fileText();
  ASSERT_NE(lastGood, before);
  fs::create_directories(dir / "data.amizades.tmp");
  expectFail(act("a1", "acceptFriend", "c3"), 500, "Não foi possível salvar.");
  EXPECT_FALSE(friendsOf(*store).at("a1:c3").Accepted);
  expectFail(act("c3", "cancelFriend", "a1"), 500, "Não foi possível salvar.");
  EXPECT_EQ(friendsOf(*store).count("a1:c3"), 1u);
  EXPECT_EQ(fileText(), lastGood);
}

TEST_F(SocialTest, LoadRoundTripAndErrors) {
  befriend("a1", "b2");
  ASSERT_EQ(say("b2", "a1", "<oi & tchau>").status, 200);
  std::string text = fileText();
  EXPECT_NE(text.find(R"("Text":"\u003coi \u0026 tchau\u003e")"), std::string::npos);
  std::shared_ptr<social::socialStore> again;
  ASSERT_TRUE(social::loadSocial((dir / "data.amizades").string(), again).ok());
  ASSERT_EQ(friendsOf(*again).size(), 1u);
  EXPECT_EQ(friendsOf(*again).at("a1:b2").Messages.at(0).Text, "<oi & tchau>");
  EXPECT_TRUE(friendsOf(*again).at("a1:b2").Accepted);

  auto load = [&](const std::string& content, std::shared_ptr<social::socialStore>& out) {
    // The stream is a temporary, so it is closed at the end of this statement and the content is
    // on disk before loadSocial reads it.
    std::ofstream(dir / "x.amizades") << content;
    return social::loadSocial((dir / "x.amizades").string(), out);
  };
  std::shared_ptr<social::socialStore> s;
  EXPECT_TRUE(load("null", s).ok());
  EXPECT_TRUE(friendsOf(*s).empty());
  // Field names in the file also match in any case: "from", "TO" and "accepted" all land in their
  // fields.
  EXPECT_TRUE(load(R"({"a:b":{"from":"a","TO":"b","accepted":true,"messages":[{"id":"1","from":"a","text":"t","time":5}]}})", s).ok());
  EXPECT_EQ(friendsOf(*s).at("a:b").Messages.at(0).Time, 5);
  EXPECT_EQ(friendsOf(*s).at("a:b").To, "b");
  EXPECT_FALSE(load("{broken", s).ok());
  for (const char* trailing : {"{}GARBAGE{{{", "null x", "{} {}"}) {
    base::Status st = load(trailing, s);
    EXPECT_FALSE(st.ok()) << trailing;
    // rfind with position 0 tests for a prefix, so the rest of the message may vary.
    EXPECT_EQ(st.message().rfind("arquivo de amizades inválido", 0), 0u) << st.message();
  }
  EXPECT_FALSE(load(R"({"a:b":{"Accepted":"yes"}})", s).ok());
  EXPECT_TRUE(social::loadSocial((dir / "missing").string(), s).ok());
  EXPECT_TRUE(friendsOf(*s).empty());
  EXPECT_FALSE(social::loadSocial(dir.string(), s).ok());  // a folder cannot be read

  // Without a path nothing is written but friendships work.
  ASSERT_TRUE(social::loadSocial("", store).ok());
  befriend("a1", "c3");
  EXPECT_EQ(friendsOf(*store).size(), 1u);
}

TEST_F(SocialTest, Inbox) {
  json::value empty = act("a1", "inbox").json();
  EXPECT_EQ(json::serialize(empty), R"({"call":null,"contacts":[],"voiceAvailable":false})");

  befriend("b2", "a1");
  ASSERT_EQ(ask("c3", "Ana", "0420").status, 200);  // incoming for a1
  // Aaron has an avatar in his account, yet the expected inbox shows it empty: avatar and presence
  // are filled in for accepted friends only.
  peers.accounts["e5"] = {"Aaron", "3333", "/art/profile/e5/v1/icon"};
  ASSERT_EQ(ask("a1", "Aaron", "3333").status, 200);  // outgoing for a1
  peers.accounts["f6"] = {"Zé", "4444", ""};
  befriend("a1", "f6");
  peers.accounts.erase("f6");  // a vanished account is left out
  peers.presences["b2"] = "dnd";
  ASSERT_EQ(say("b2", "a1", "um").status, 200);
  // Taken before Ana's reply, because LastIncoming must name the newest message from the other
  // person, "um", and not the newest of the conversation, "dois".
  std::string lastFromBruno = friendsOf(*store).at("a1:b2").Messages.back().ID;
  ASSERT_EQ(say("a1", "b2", "dois").status, 200);

  // The whole body is compared, so order matters. Contacts run by name, Aaron, Bruno, Carla, and
  // not by ID, which would put b2 first. Entries that are not yet friends carry no LastIncoming at
  // all.
  std::string want = R"({"call":null,"contacts":[)"
                     R"({"ID":"e5","Name":"Aaron","Avatar":"","State":"outgoing","Presence":""},)"
                     R"({"ID":"b2","Name":"Bruno","Avatar":"/art/profile/b2/v1/icon","State":"friend","Presence":"dnd","LastIncoming":")" +
                     lastFromBruno +
                     R"("},)"
                     R"({"ID":"c3","Name":"Carla","Avatar":"","State":"incoming","Presence":""}],"voiceAvailable":false})"
                     "\n";
  EXPECT_EQ(act("a1", "inbox").body, want);
  // Bruno sees Ana as a friend without LastIncoming for his own messages only... Ana wrote "dois".
  json::value fromB = act("b2", "inbox").json();
  EXPECT_EQ(fromB.at("contacts").at(0).at("LastIncoming").as_string(),
            friendsOf(*store).at("a1:b2").Messages.back().ID);
  // A friend's avatar follows the friend's current picture.
  peers.accounts["b2"].avatar = "/art/profile/b2/v2/icon";
  EXPECT_NE(act("a1", "inbox").body.find("/art/profile/b2/v2/icon"), std::string::npos);
}

// Adds a media server and makes a1, b2 and c3 friends of one another, so that a refused call in
// these tests comes from the state of the call and not from a missing friendship.
class DirectCallTest : public SocialTest {
 protected:
  void SetUp() override {
    SocialTest::SetUp();
    media = &mediaSettings;
    befriend("a1", "b2");
    befriend("a1", "c3");
    befriend("b2", "c3");
  }
  // Reads the map directly, without running an action, so it also shows calls that have expired
  // but not yet been removed. Gives an empty string when the pair has no call.
  std::string callID(const std::string& key = "a1:b2") {
    base::MutexLock l(store->guard());
    auto it = store->calls.find(key);
    return it == store->calls.end() ? "" : it->second.ID;
  }
  void tick(int seconds) { clock.advance(std::chrono::seconds(seconds)); }
};

TEST_F(DirectCallTest, RingAcceptTokenEnd) {
  ASSERT_EQ(act("a1", "ring", "b2").status, 200);
  std::string id = callID();
  ASSERT_TRUE(base::isLowerHex(id, 32));
  json::value inbox = act("b2", "inbox").json();
  EXPECT_EQ(json::serialize(inbox.at("call")), R"({"ID":")" + id + R"(","From":"a1","To":"b2","Accepted":false})");
  EXPECT_TRUE(inbox.at("voiceAvailable").as_bool());

  expectFail(act("b2", "callToken", "a1", id), 409, "Aguarde a outra pessoa atender.");
  // The caller cannot answer their own call, and gets the same 409 as a second accept. A wrong
  // call ID gives 404 instead.
  expectFail(act("a1", "acceptCall", "b2", id), 409, "Esta ligação já foi atendida ou encerrada.");
  expectFail(act("b2", "acceptCall", "a1", "other"), 404, "Esta ligação já terminou.");
  ASSERT_EQ(act("b2", "acceptCall", "a1", id).status, 200);
  expectFail(act("b2", "acceptCall", "a1", id), 409, "Esta ligação já foi atendida ou encerrada.");

  json::value ta = act("a1", "callToken", "b2", id).json();
  json::value tb = act("b2", "callToken", "a1", id).json();
  EXPECT_EQ(ta.at("url").as_string(), "wss://media.example.com");
  auto claims = [](const json::value& t) { return support::decodeJwt(std::string(t.at("token").as_string())).claims(); };
  json::value ca = claims(ta), cb = claims(tb);
  // The room name derives from the call ID, so both tokens lead to one room, while subject and
  // name belong to whoever asked. Only the microphone may be published.
  EXPECT_EQ(ca.at("video").at("room"), cb.at("video").at("room"));
  EXPECT_EQ(ca.at("video").at("room").as_string(), media::mediaRoomName("private", id));
  EXPECT_EQ(ca.at("sub").as_string(), "a1");
  EXPECT_EQ(ca.at("name").as_string(), "Ana");
  EXPECT_EQ(cb.at("name").as_string(), "Bruno");
  EXPECT_EQ(json::serialize(ca.at("video").at("canPublishSources")), R"(["microphone"])");

  expectFail(act("a1", "ring", "c3"), 409, "A ligação está indisponível agora.");  // caller busy
  // Carla is free here, so it is Bruno's call with Ana that blocks her. An account can be in one
  // call at a time, on either side.
  expectFail(act("c3", "ring", "b2"), 409, "A ligação está indisponível agora.");  // target busy
  ASSERT_EQ(act("b2", "endCall", "a1", id).status, 200);
  EXPECT_TRUE(callsOf(*store).empty());
  expectFail(act("a1", "endCall", "b2", id), 404, "Esta ligação já terminou.");

  // An old ID does not end a newer call.
  ASSERT_EQ(act("b2", "ring", "a1").status, 200);
  // The pair reuses the key "a1:b2", so only the ID tells the new call from the ended one. A late
  // endCall for the old call must leave the new one ringing.
  expectFail(act("a1", "endCall", "b2", id), 404, "Esta ligação já terminou.");
  EXPECT_NE(callID(), "");
  EXPECT_EQ(callsOf(*store).at("a1:b2").From, "b2");
}

TEST_F(DirectCallTest, NeedsFriendshipAndMediaServer) {
  peers.accounts["e5"] = {"Eva", "5555", ""};
  ASSERT_EQ(ask("a1", "Eva", "5555").status, 200);  // pending only
  for (std::string action : {"ring", "acceptCall", "keepCall", "endCall", "callToken"}) {
    // No call with ID "x" exists, yet the answer is 403 and not 404, so friendship is checked
    // before the call is looked up.
    expectFail(act("a1", action, "e5", "x"), 403, "Aceite o pedido de amizade primeiro.");
  }
  media = nullptr;
  expectFail(act("a1", "ring", "b2"), 409, "A ligação está indisponível agora.");
  EXPECT_FALSE(act("a1", "inbox").json().at("voiceAvailable").as_bool());
}

TEST_F(DirectCallTest, ExpiryRules) {
  // Unanswered: gone 30 s after ring, even when the caller keeps it alive.
  ASSERT_EQ(act("a1", "ring", "b2").status, 200);
  std::string id = callID();
  tick(20);
  ASSERT_EQ(act("a1", "keepCall", "b2", id).status, 200);
  tick(9);
  EXPECT_EQ(act("a1", "inbox").json().at("call").at("ID").as_string(), id);
  // 20 + 9 + 1 makes 30 s since the ring. The caller was heard 10 s ago, but that does not extend
  // the ringing limit.
  tick(1);
  expectFail(act("b2", "acceptCall", "a1", id), 404, "Esta ligação já terminou.");

  // The callee's keepCall on a ringing call changes nothing; the caller's silence ends it.
  ASSERT_EQ(act("a1", "ring", "b2").status, 200);
  id = callID();
  tick(15);
  ASSERT_EQ(act("b2", "acceptCall", "a1", id).status, 200);
  tick(14);
  ASSERT_EQ(act("b2", "keepCall", "a1", id).status, 200);  // callee alive; caller silent 29 s
  // The callee was heard a second ago, but the caller last at the ring, 30 s ago. Neither the
  // callee's accept nor their keepCall counts as a sign of life from the caller.
  tick(1);
  EXPECT_TRUE(act("a1", "inbox").json().at("call").is_null());

  // Answered: the callee's silence ends it even while the caller keeps it.
  ASSERT_EQ(act("a1", "ring", "b2").status, 200);
  id = callID();
  ASSERT_EQ(act("b2", "acceptCall", "a1", id).status, 200);
  for (int i = 0; i < 2; ++i) {
    tick(10);
    ASSERT_EQ(act("a1", "keepCall", "b2", id).status, 200) << i;
  }
  tick(10);  // 30 s since the callee's answer
  // Expired calls are removed before the action looks for its call, so the caller's own keepCall
  // cannot revive this one.
  expectFail(act("a1", "keepCall", "b2", id), 404, "Esta ligação já terminou.");
  EXPECT_TRUE(callsOf(*store).empty());

  // Both sides alive: the call lasts.
  ASSERT_EQ(act("a1", "ring", "b2").status, 200);
  id = callID();
  ASSERT_EQ(act("b2", "acceptCall", "a1", id).status, 200);
  // Ten rounds of 20 s last 200 s, far beyond the limits, but neither side is ever silent for 30
  // s.
  for (int i = 0; i < 10; ++i) {
    tick(20);
    ASSERT_EQ(act("a1", "keepCall", "b2", id).status, 200);
    ASSERT_EQ(act("b2", "keepCall", "a1", id).status, 200);
  }
  EXPECT_EQ(callID(), id);
  // Without any request an expired call stays until the next one.
  tick(100);
  EXPECT_EQ(callID(), id);
  // Carla has no part in this call, yet her inbox request removes it: expiry covers the whole
  // store, not just the caller's own calls.
  act("c3", "inbox");
  EXPECT_EQ(callID(), "");
}

}  // namespace
