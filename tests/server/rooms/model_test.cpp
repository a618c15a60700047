/*
 * Checks how rooms are turned into file bytes and back, how a role's rank opens or closes a call,
 * and how a request body becomes an Input. The file tests encode a map of rooms, decode it and
 * compare both the fields and the bytes, so a change of format shows up here. The rest call the
 * rank, access and input functions directly. No service runs, and each test builds its own values,
 * so they can run in any order.
 */
#include "server/rooms/model.h"

#include <gtest/gtest.h>

namespace rooms {
namespace {

// Builds a room with saved fields and live ones side by side, so that one round trip can show the
// first kept and the second dropped.
Room fullRoom() {
  Room r;
  auto bot = std::make_shared<botInstallation>();
  bot->ID = "b1";
  bot->Name = "Robô";
  bot->Channel = "c1";
  bot->Read = true;
  bot->Digest = std::string(64, 'a');
  r.Bots["b1"] = bot;
  // Microphone locks are live state: this entry must be gone after reading the file back, and so
  // must the tab in Members.
  r.CallMutes["Geral"]["u2"] = true;
  r.Bans["u3"] = RoomUser{"Banido", "member"};
  r.Expelled["u3"] = true;
  r.Timeouts["u2"] = 1700000000;
  r.Users["u1"] = RoomUser{"Ana", "owner"};
  r.Users["u2"] = RoomUser{"Bia <b>", "member"};
  r.PrivateCalls["Staff"] = "admin";
  r.CallVersions["Staff"] = "v1";
  r.Name = "Sala & cia";
  r.Details.Description = "desc";
  r.Details.Color = "#112233";
  // The length is given because the bytes contain a zero, which would end a plain C string after
  // four characters. It shows that pictures survive as binary data.
  r.Details.Artwork.Icon = std::string("\x89PNG\0\1", 6);
  r.Details.Version = "ver";
  TextChannel ch;
  ch.ID = "c1";
  ch.Name = "geral";
  Message m;
  m.ID = "m1";
  m.Profile.Name = "Ana";
  m.Text = "oi";
  m.Time = 5;
  m.AuthorID = "u1";
  ch.Messages.push_back(m);
  r.Channels.push_back(ch);
  r.Calls = {"Geral", "Staff"};
  Message b;
  b.Bot = true;
  b.ID = "m2";
  b.Profile.Name = "Robô";
  b.Text = "bip";
  b.Time = 6;
  r.Messages.push_back(b);
  Member tab;
  tab.AccountID = "u1";
  tab.Call = "Geral";
  r.Members["tab"] = tab;
  return r;
}

// Compares field by field first and then encodes the decoded rooms again. The second step also
// catches a saved field that has no check of its own but is lost on reading.
TEST(RoomsFile, RoundTripKeepsPersistedFieldsAndDropsLiveOnes) {
  Rooms rooms;
  rooms["k1"] = fullRoom();
  std::string bytes = encodeRooms(rooms);
  Rooms back;
  ASSERT_TRUE(decodeRooms(bytes, back).ok());
  ASSERT_EQ(back.size(), 1u);
  const Room& r = back["k1"];
  EXPECT_TRUE(r.Members.empty());
  EXPECT_TRUE(r.CallMutes.empty());
  ASSERT_EQ(r.Bots.size(), 1u);
  EXPECT_EQ(r.Bots.at("b1")->Name, "Robô");
  EXPECT_TRUE(r.Bots.at("b1")->Read);
  EXPECT_EQ(r.Bans.at("u3").Name, "Banido");
  EXPECT_TRUE(r.Expelled.at("u3"));
  EXPECT_EQ(r.Timeouts.at("u2"), 1700000000);
  EXPECT_EQ(r.Users.at("u2").Name, "Bia <b>");
  EXPECT_EQ(r.PrivateCalls.at("Staff"), "admin");
  EXPECT_EQ(r.CallVersions.at("Staff"), "v1");
  EXPECT_EQ(r.Details.Artwork.Icon, std::string("\x89PNG\0\1", 6));
  EXPECT_EQ(r.Channels.at(0).Messages.at(0).AuthorID, "u1");
  EXPECT_EQ(r.Calls, (std::vector<std::string>{"Geral", "Staff"}));
  EXPECT_TRUE(r.Messages.at(0).Bot);
  // Writing what was read gives the same bytes.
  EXPECT_EQ(encodeRooms(back), bytes);
}

// Pins the format to the byte: the order of keys, null for some empty maps and lists, and others
// such as Bots, Bans and Timeouts left out when empty. "<" is written as an escape.
TEST(RoomsFile, ExactBytesOfASmallRoom) {
  Rooms rooms;
  Room& r = rooms["k"];
  r.Users["u1"] = RoomUser{"Ana", "owner"};
  r.Name = "A<B";
  r.Calls = {"Geral"};
  Message m;
  m.ID = "m";
  m.Text = "x";
  m.Time = 7;
  r.Messages.push_back(m);
  TextChannel ch;
  ch.ID = "c";
  ch.Name = "n";
  r.Channels.push_back(ch);
  EXPECT_EQ(encodeRooms(rooms),
            "{\"k\":{\"Users\":{\"u1\":{\"name\":\"Ana\",\"role\":\"owner\"}},\"PrivateCalls\":null,"
            "\"CallVersions\":null,\"Name\":\"A\\u003cB\",\"Details\":{\"Description\":\"\",\"Color\":\"\","
            "\"Artwork\":{},\"Version\":\"\"},\"Channels\":[{\"id\":\"c\",\"name\":\"n\",\"Messages\":null}],"
            "\"Calls\":[\"Geral\"],\"Messages\":[{\"id\":\"m\",\"profile\":{\"name\":\"\",\"bio\":\"\","
            "\"color\":\"\",\"adult\":false},\"text\":\"x\",\"time\":7}]}}");
}

TEST(RoomsFile, DecodeRefusesWhatIsNotARoomsObject) {
  // Covers a wrong type at several depths, a fraction where a whole number is needed, cut-off
  // text, and anything but a single object. Text after the closing brace is refused too.
  for (std::string_view bad : {"null", "[]", "{\"k\":5}", "{\"k\":{\"Users\":[]}}", "{\"k\":{\"Name\":1}}",
                               "{\"k\":{\"Timeouts\":{\"u\":1.5}}}", "{\"k\":{\"Calls\":[1]}}", "{",
                               "{\"k\":{}}GARBAGE{{{", "{} {}", "{}\nx"}) {
    Rooms out;
    EXPECT_FALSE(decodeRooms(bad, out).ok()) << bad;
  }
  Rooms out;
  ASSERT_TRUE(decodeRooms("{\"a\":null,\"b\":{}}", out).ok());
  // A room given as null is skipped, while an empty object counts as a room, so one of the two
  // remains.
  EXPECT_EQ(out.size(), 1u);
  EXPECT_TRUE(out.count("b"));
}

// Keys in another case still fill their fields, both in the room and in the users nested inside
// it.
TEST(RoomsFile, KeysMatchCaseInsensitivelyWhenNoExactMatch) {
  Rooms out;
  ASSERT_TRUE(decodeRooms("{\"k\":{\"name\":\"x\",\"users\":{\"u\":{\"NAME\":\"A\",\"role\":\"owner\"}}}}", out).ok());
  EXPECT_EQ(out["k"].Name, "x");
  EXPECT_EQ(out["k"].Users["u"].Name, "A");
}

// Unknown role names, including one in the wrong case, have rank 0. They are below every private
// call but can still enter an open one.
TEST(Roles, RanksAndCallAccess) {
  EXPECT_EQ(roleRank("member"), 1);
  EXPECT_EQ(roleRank("moderator"), 2);
  EXPECT_EQ(roleRank("admin"), 3);
  EXPECT_EQ(roleRank("owner"), 4);
  EXPECT_EQ(roleRank(""), 0);
  EXPECT_EQ(roleRank("Owner"), 0);
  Room r;
  r.Calls = {"Geral", "Mods", "Donos"};
  r.PrivateCalls["Mods"] = "moderator";
  r.PrivateCalls["Donos"] = "owner";
  struct Case {
    std::string role, call;
    bool access;
  } cases[] = {
      {"member", "Geral", true},  {"member", "Mods", false},    {"moderator", "Mods", true},
      {"admin", "Mods", true},    {"admin", "Donos", false},    {"owner", "Donos", true},
      {"chefe", "Geral", true},   {"chefe", "Mods", false},     {"", "Geral", true},
  };
  // A call without an entry in PrivateCalls is open to all. Otherwise the rank must reach the
  // required one: an admin has 3, enough for "Mods" at 2 but not for "Donos" at 4.
  for (const auto& c : cases) EXPECT_EQ(r.callAccess(c.call, c.role), c.access) << c.role << " " << c.call;
  EXPECT_TRUE(r.hasCall("Geral"));
  EXPECT_FALSE(r.hasCall("geral"));
}

// Input is read more loosely than the rooms file: unknown fields are ignored, and text after the
// object is accepted. A known field of the wrong type still refuses the whole body.
TEST(Input, DecodesKnownFieldsAndRefusesWrongTypes) {
  Input in;
  ASSERT_TRUE(decodeInput(
      R"({"ACTION":"poll","room":"r","presence":{"mode":"auto","away":true},"profile":{"name":"A","adult":true},)"
      R"("minutes":15,"liveChat":true,"icon":"","data":{"b":1,"a":"<"},"extra":[1]} trailing)",
      65536, in));
  EXPECT_EQ(in.Action, "poll");
  EXPECT_EQ(in.Presence.Mode, "auto");
  EXPECT_TRUE(in.Presence.Away);
  EXPECT_TRUE(in.Profile.Adult);
  EXPECT_EQ(in.Minutes, 15);
  EXPECT_TRUE(in.LiveChat);
  // A field that was sent empty differs from one that was not sent. serverSettings relies on this:
  // an empty icon removes the picture, an absent one keeps it.
  ASSERT_TRUE(in.Icon.has_value());
  EXPECT_EQ(*in.Icon, "");
  EXPECT_FALSE(in.Cover.has_value());
  // The free-form data is kept as JSON text with its keys in the order sent, b before a, and "<"
  // escaped.
  EXPECT_EQ(in.Data, "{\"b\":1,\"a\":\"\\u003c\"}");

  Input absent;
  ASSERT_TRUE(decodeInput("{}", 65536, absent));
  EXPECT_EQ(absent.Data, "null");
  for (std::string_view bad : {"{\"action\":1}", "{\"minutes\":\"5\"}", "{\"profile\":\"x\"}", "[1]", "nope"}) {
    Input x;
    EXPECT_FALSE(decodeInput(bad, 65536, x)) << bad;
  }
  // The wrapping adds 11 characters to the 65536 letters, so the body is 65547 long and over the
  // limit.
  std::string big = "{\"text\":\"" + std::string(65536, 'a') + "\"}";
  Input x;
  EXPECT_FALSE(decodeInput(big, 65536, x));
}

}  // namespace
}  // namespace rooms
