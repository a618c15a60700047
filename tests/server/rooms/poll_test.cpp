// Presence, the sweep and the poll answer.
#include <set>

#include "room_fixture.h"

namespace rooms::testing {
namespace {

using PollTest = RoomsTest;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Returns the member names in the order the answer holds them, because boost::json objects keep
// insertion order. Comparing the result with a sorted list therefore also requires the answer
// itself to be written in that sorted order.
std::vector<std::string> keys(const json::value& v) {
  std::vector<std::string> out;
  for (const auto& kv : v.as_object()) out.emplace_back(kv.key());
  return out;
}

// One account's shown presence is merged from the reports of its tabs. The steps build on each
// other: each expectation depends on the last report of both tabs and on the 10 s that pass at the
// start.
TEST_F(PollTest, UserPresenceRules) {
  Tab ana = signIn("ana");
  Tab ana2 = secondTab(ana);
  // Reports carry no room. ASSERT_EQ returns from the lambda alone, so a refused report marks the
  // test as failed while the steps after it still run.
  auto report = [&](const Tab& t, const std::string& mode, bool away) {
    ASSERT_EQ(api(t, "{\"action\":\"presence\",\"presence\":{\"mode\":\"" + mode + "\",\"away\":" +
                         (away ? "true" : "false") + "}}")
                  .status(),
              200);
  };
  // Signing in is not presence: without a report the account shows as offline.
  EXPECT_EQ(shownPresence("ana"), "offline");
  report(ana2, "auto", false);
  clock.advance(seconds(8));
  // At this point ana2's active report is 8 s old and this newer one says away. At 10 s both still
  // count, and the older active one wins over the newer away one.
  report(ana, "auto", true);
  clock.advance(seconds(2));
  EXPECT_EQ(shownPresence("ana"), "online");  // one considered report is active
  // Now both tabs are idle, so no active report is left to outweigh the away ones.
  report(ana2, "auto", true);
  EXPECT_EQ(shownPresence("ana"), "away");
  // A chosen mode in one tab beats the automatic state of the other, which still says away.
  report(ana, "dnd", false);
  EXPECT_EQ(shownPresence("ana"), "dnd");
  // Invisible looks the same as having no report, even though ana2's away report is still recent
  // enough to count.
  report(ana, "invisible", false);
  EXPECT_EQ(shownPresence("ana"), "offline");
  report(ana, "busy", false);  // unknown modes record nothing
  EXPECT_EQ(shownPresence("ana"), "offline");
  // The mode alone gives "away" here; the away flag is false. It also shows that a later valid
  // report replaces the invisible one.
  report(ana, "away", false);
  EXPECT_EQ(shownPresence("ana"), "away");

  // A report counts up to exactly 35 s.
  Tab bia = signIn("bia");
  // bia has a single tab, so no second report can hide the moment this one runs out.
  report(bia, "online", false);
  clock.advance(seconds(35));
  EXPECT_EQ(shownPresence("bia"), "online");
  clock.advance(milliseconds(1));
  EXPECT_EQ(shownPresence("bia"), "offline");
}

// The clock stands still during the first reports, so each new value has to come from the report
// itself and not from something expiring in between.
TEST_F(PollTest, PollShowsEveryPresenceChangeAtOnce) {
  Tab ana = signIn("ana"), bia = signIn("bia");
  std::string key = createRoom(ana);
  join(bia, key);
  // Asks as ana and reads bia's entry. The auto return type yields a value and not a reference, so
  // the result outlives the temporary answer it was taken from.
  auto shown = [&] { return poll(ana, key).at("presence").at("bia"); };
  auto report = [&](const std::string& presence) {
    // The room is sent as an empty string: a presence report belongs to the account and is
    // accepted without naming a room.
    ASSERT_EQ(act(bia, "presence", "", "\"presence\":" + presence).status(), 200);
  };
  // bia has joined the room but has sent no report, and membership alone does not make her online.
  EXPECT_EQ(shown(), "offline");
  report("{\"mode\":\"auto\",\"away\":true}");
  EXPECT_EQ(shown(), "away");
  // The 1 is bia, so an away account still counts as online.
  EXPECT_EQ(poll(ana, key).at("online").as_int64(), 1);  // ana's polls report nothing
  report("{\"mode\":\"auto\",\"away\":false}");
  EXPECT_EQ(shown(), "online");
  report("{\"mode\":\"dnd\"}");
  EXPECT_EQ(shown(), "dnd");
  // The report ages out with no other event: shown until exactly 35 s, then offline.
  clock.advance(std::chrono::seconds(20));
  // Only time has passed since the dnd report, so from here on the answer must follow the clock
  // and not just incoming changes.
  EXPECT_EQ(shown(), "dnd");
  clock.advance(std::chrono::seconds(15));
  EXPECT_EQ(shown(), "dnd");
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(shown(), "offline");
  // The count expires together with the shown state: bia was the one person in it.
  EXPECT_EQ(poll(ana, key).at("online").as_int64(), 0);
  report("{\"mode\":\"online\"}");
  EXPECT_EQ(shown(), "online");
  // An explicit "offline" takes effect with no clock step, where silence would have kept the
  // report visible for 35 s.
  ASSERT_EQ(act(bia, "offline", "").status(), 200);
  EXPECT_EQ(shown(), "offline");
}

// Two ages run side by side: a tab leaves the room once it is unseen for more than 25 s, a
// presence report goes after more than 35 s. Both removals happen in a sweep, which runs as part
// of a request and only if enough time has passed since the last one. With creation at 0 s, bia's
// polls fall at 20, 25, 26, 30 and 35.001 s; all but the one at 26 s sweep.
TEST_F(PollTest, SweepDropsTabsAfter25SecondsAndReportsAfter35) {
  Tab ana = signIn("ana"), bia = signIn("bia");
  std::string key = createRoom(ana);  // first request: sweeps
  join(bia, key);
  // One poll starts both of ana's ages at 0 s: the tab counts as seen and the report is recorded.
  poll(ana, key, "\"presence\":{\"mode\":\"online\"}");
  clock.advance(seconds(20));
  poll(bia, key);  // sweeps (20 s since the last)
  clock.advance(seconds(5));
  poll(bia, key);  // sweeps: ana seen exactly 25 s ago stays
  EXPECT_TRUE(room(key).Members.count(ana.key));
  clock.advance(seconds(1));
  poll(bia, key);  // 26 s, but only 1 s since the last sweep
  EXPECT_TRUE(room(key).Members.count(ana.key));
  // This makes 30 s on the clock, 5 s after the sweep at 25 s, which is again enough for a sweep;
  // ana has been unseen for 30 s.
  clock.advance(seconds(4));
  poll(bia, key);  // sweeps: ana gone
  EXPECT_FALSE(room(key).Members.count(ana.key));
  // The report (30 s old) is still shown; a fresh poll brings the tab back.
  EXPECT_EQ(shownPresence("ana"), "online");
  // The tab's place in the room and its report are stored apart, so removing the first leaves the
  // second.
  EXPECT_EQ(presenceTabs("ana"), 1u);
  clock.advance(seconds(5) + milliseconds(1));
  poll(bia, key);  // sweeps: the report is 35.001 s old
  EXPECT_EQ(presenceTabs("ana"), 0u);
  // Joining a call does not bring a swept tab back; it is refused until the tab polls again, as
  // the next step shows.
  EXPECT_EQ(act(ana, "call", key, "\"call\":\"Geral\"").status(), 403);
  poll(ana, key);
  EXPECT_TRUE(room(key).Members.count(ana.key));
}

// A tab that returns after a sweep starts afresh: the call it sat in and the signals waiting for
// it are gone.
TEST_F(PollTest, SweptTabLosesItsSignals) {
  Tab ana = signIn("ana"), bia = signIn("bia");
  std::string key = createRoom(ana);
  join(bia, key);
  ASSERT_EQ(act(ana, "call", key, "\"call\":\"Geral\"").status(), 200);
  ASSERT_EQ(act(bia, "call", key, "\"call\":\"Geral\"").status(), 200);
  // Tabs address each other by the public ID derived from the tab key, not by the key itself.
  std::string anaID = base::publicID(ana.key);
  ASSERT_EQ(act(bia, "signal", key, "\"to\":\"" + anaID + "\",\"type\":\"offer\"").status(), 200);
  clock.advance(seconds(26));
  // bia polls first so that the sweep meets ana while she is still 26 s unseen. ana's own poll
  // afterwards puts her tab back in the room.
  poll(bia, key);
  json::value v = poll(ana, key);
  // An empty signal queue is sent as null, not as an empty array.
  EXPECT_TRUE(v.at("signals").is_null());
  EXPECT_EQ(v.at("call").as_string(), "");
}

// Pins the exact set of top-level names, so adding or dropping a field in the poll answer means
// changing this list too.
TEST_F(PollTest, KeysByRoleAndMode) {
  Tab ana = signIn("ana"), mod = signIn("mod"), adm = signIn("adm"), mem = signIn("mem");
  std::string key = createRoom(ana);
  for (const Tab* t : {&mod, &adm, &mem}) join(*t, key);
  setRole(key, "mod", "moderator");
  setRole(key, "adm", "admin");
  const std::vector<std::string> common = {
      "avatars",    "call",      "callPeople",  "callVersion", "calls", "channel", "channels",
      "members",    "messages",  "micLocked",   "moderation",  "movedCall", "name", "online",
      "presence",   "privateCalls", "removedCall", "role",     "room",  "self",    "selfTimeout",
      "server",     "signals",   "users"};
  // Sorting is by byte value, which puts capitals before small letters: "callVersion" comes before
  // "calls". Extras have to be sorted in, since "bans" belongs near the front and "timeouts" near
  // the end.
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> all = common;
    all.insert(all.end(), extra.begin(), extra.end());
    std::sort(all.begin(), all.end());
    return all;
  };
  // Each higher role adds to the one below: nothing extra for a member, "timeouts" for a
  // moderator, "bans" as well for an admin.
  EXPECT_EQ(keys(poll(mem, key)), with({}));
  EXPECT_EQ(keys(poll(mod, key)), with({"timeouts"}));
  EXPECT_EQ(keys(poll(adm, key)), with({"bans", "timeouts"}));

  // liveChat leaves the messages out.
  auto live = keys(poll(mem, key, "\"liveChat\":true"));
  EXPECT_EQ(std::count(live.begin(), live.end(), "messages"), 0);

  // With a media server: counts and names instead of members, signals and self.
  svc->setMediaBridge(std::make_shared<FakeMedia>());
  auto shared = keys(poll(mem, key));
  std::vector<std::string> expected = common;
  std::erase_if(expected, [](const std::string& k) { return k == "members" || k == "signals" || k == "self"; });
  expected.push_back("counts");
  expected.push_back("names");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(shared, expected);
}

TEST_F(PollTest, AnswerValues) {
  Tab ana = signIn("ana"), bia = signIn("bia");
  std::string key = createRoom(ana);
  join(bia, key);
  ASSERT_EQ(act(ana, "newText", key, "\"name\":\"avisos\"").status(), 200);
  // The service makes up the ID, so it is read back from the room. Index 0 is right because
  // "avisos" is the one text channel here.
  std::string channel = room(key).Channels.at(0).ID;
  ASSERT_EQ(act(ana, "message", key, "\"text\":\"na sala\"").status(), 200);
  ASSERT_EQ(act(ana, "message", key, "\"channel\":\"" + channel + "\",\"text\":\"no canal\"").status(), 200);
  // Five minutes are the 300 s used in the expectations below; the clock does not move until those
  // are checked.
  ASSERT_EQ(act(ana, "timeoutMember", key, "\"target\":\"bia\",\"minutes\":5").status(), 200);

  json::value v = poll(ana, key, "\"channel\":\"" + channel + "\",\"presence\":{\"mode\":\"auto\"}");
  EXPECT_EQ(v.at("channel").as_string(), channel);
  EXPECT_EQ(v.at("messages").at(0).at("text").as_string(), "no canal");
  EXPECT_EQ(v.at("channels"), json::parse("[{\"id\":\"" + channel + "\",\"name\":\"avisos\"}]"));
  // ana's own report travels in this same poll and is already counted in its answer; bia has sent
  // none.
  EXPECT_EQ(v.at("online").as_int64(), 1);
  EXPECT_EQ(v.at("presence"), json::parse("{\"ana\":\"online\",\"bia\":\"offline\"}"));
  EXPECT_EQ(v.at("timeouts").at("bia").as_int64(), base::unixSeconds(clock.now()) + 300);
  EXPECT_EQ(v.at("self").as_string(), base::publicID(ana.key));
  EXPECT_EQ(v.at("server").at("name").as_string(), "Sala");
  // ana may see bans, so the key is present, but with nobody banned its value is null. An empty
  // "timeouts" is an empty object instead.
  EXPECT_TRUE(v.at("bans").is_null());

  // An unknown channel gives the room's own list and an empty "channel".
  v = poll(bia, key, "\"channel\":\"nope\"");
  EXPECT_EQ(v.at("channel").as_string(), "");
  EXPECT_EQ(v.at("messages").at(0).at("text").as_string(), "na sala");
  EXPECT_EQ(v.at("selfTimeout").as_int64(), base::unixSeconds(clock.now()) + 300);

  // Ended time-outs leave "timeouts" but stay as selfTimeout.
  const int64_t timeoutEnd = base::unixSeconds(clock.now()) + 300;
  // One second past the end of the 300 s time-out. The end time was stored before this step, as
  // "now + 300" would give a later moment afterwards.
  clock.advance(seconds(301));
  v = poll(ana, key);
  EXPECT_TRUE(v.at("timeouts").as_object().empty());
  EXPECT_EQ(poll(bia, key).at("selfTimeout").as_int64(), timeoutEnd);

  // Changes show at the next poll (nothing stale is kept).
  ASSERT_EQ(act(ana, "message", key, "\"text\":\"depois\"").status(), 200);
  // The new name must appear in two places, "name" and "server.name".
  ASSERT_EQ(act(ana, "serverSettings", key, "\"name\":\"Nova\"").status(), 200);
  v = poll(bia, key);
  EXPECT_EQ(v.at("messages").as_array().back().at("text").as_string(), "depois");
  EXPECT_EQ(v.at("name").as_string(), "Nova");
  EXPECT_EQ(v.at("server").at("name").as_string(), "Nova");

  // Cached lists are rebuilt in place: a longer list, then a shorter one, each exactly; a
  // deleted channel's list is never served again.
  auto texts = [&](const json::value& answer) {
    // A "messages" value that is not an array gives an empty list here, so such an answer fails a
    // comparison instead of throwing.
    std::vector<std::string> out;
    if (answer.at("messages").is_array())
      for (const auto& m : answer.at("messages").as_array()) out.emplace_back(m.at("text").as_string());
    return out;
  };
  const std::string inChannel = "\"channel\":\"" + channel + "\"";
  EXPECT_EQ(texts(poll(ana, key, inChannel)), std::vector<std::string>{"no canal"});
  http::Response posted = act(ana, "message", key, inChannel + ",\"text\":\"segunda\"");
  ASSERT_EQ(posted.status(), 200);
  // The extra parentheses keep the preprocessor from splitting the braced list at its comma into
  // another macro argument.
  EXPECT_EQ(texts(poll(ana, key, inChannel)), (std::vector<std::string>{"no canal", "segunda"}));
  const std::string second(parse(posted).at("id").as_string());
  ASSERT_EQ(act(ana, "removeMessage", key, inChannel + ",\"target\":\"" + second + "\"").status(), 200);
  EXPECT_EQ(texts(poll(ana, key, inChannel)), std::vector<std::string>{"no canal"});
  ASSERT_EQ(act(ana, "deleteText", key, inChannel).status(), 200);
  // The deleted ID is treated like an unknown one: empty "channel" and the room's own messages.
  v = poll(ana, key, inChannel);
  EXPECT_EQ(v.at("channel").as_string(), "");
  EXPECT_EQ(texts(v), (std::vector<std::string>{"na sala", "depois"}));
}

TEST_F(PollTest, MembersAndModeration) {
  Tab ana = signIn("ana"), bia = signIn("bia"), cai = signIn("cai");
  std::string key = createRoom(ana);
  join(bia, key);
  join(cai, key);
  setRole(key, "bia", "moderator");
  Tab cai2 = secondTab(cai);
  // The second tab never joins; polling is enough to list it, because its account already belongs
  // to the room.
  poll(cai2, key);
  for (const Tab* t : {&bia, &cai, &cai2}) ASSERT_EQ(act(*t, "call", key, "\"call\":\"Geral\"").status(), 200);
  // The mute names an account, so it reaches both of cai's tabs.
  ASSERT_EQ(act(bia, "muteCall", key, "\"target\":\"cai\",\"call\":\"Geral\"").status(), 200);

  // The answer must show the bio trimmed and the adult flag ignored: a client cannot set it
  // through its profile.
  json::value v = poll(bia, key, "\"profile\":{\"name\":\"bia\",\"bio\":\" oi \",\"adult\":true}");
  // Members are listed per tab: ana, bia and two for cai.
  EXPECT_EQ(v.at("members").as_array().size(), 4u);
  for (const auto& m : v.at("members").as_array()) {
    EXPECT_FALSE(m.at("profile").at("adult").as_bool());
    if (m.at("accountId") == "cai") {
      EXPECT_TRUE(m.at("micLocked").as_bool());
      EXPECT_EQ(m.at("call").as_string(), "Geral");
    }
    if (m.at("accountId") == "bia") {
      EXPECT_EQ(m.at("profile").at("bio").as_string(), "oi");
    }
  }
  // One entry for cai (two tabs); the owner (higher rank) and bia herself are absent.
  EXPECT_EQ(v.at("moderation"), json::parse("{\"cai\":{\"call\":\"Geral\",\"muted\":true}}"));
  // People in a call are listed per account, so cai's two tabs give one name.
  EXPECT_EQ(v.at("callPeople"), json::parse("{\"Geral\":[\"bia\",\"cai\"]}"));
  EXPECT_TRUE(poll(cai, key).at("moderation").as_object().empty());
  EXPECT_TRUE(poll(cai, key).at("micLocked").as_bool());
  // The owner outranks both bia and cai, so both are listed, and she is not.
  EXPECT_EQ(poll(ana, key).at("moderation").as_object().size(), 2u);
}

// Checks each field that could give away a restricted call, first with members listed and then
// with a media server, on the same room.
TEST_F(PollTest, PrivateCallIsHiddenEverywhere) {
  Tab ana = signIn("ana"), bia = signIn("bia");
  std::string key = createRoom(ana);
  join(bia, key);
  ASSERT_EQ(act(ana, "newCall", key, "\"name\":\"Staff\",\"role\":\"admin\"").status(), 200);
  ASSERT_EQ(act(ana, "call", key, "\"call\":\"Staff\"").status(), 200);

  json::value owner = poll(ana, key);
  EXPECT_EQ(owner.at("calls"), json::parse("[\"Geral\",\"Staff\"]"));
  EXPECT_EQ(owner.at("privateCalls"), json::parse("{\"Staff\":\"admin\"}"));
  EXPECT_EQ(owner.at("callPeople"), json::parse("{\"Staff\":[\"ana\"]}"));
  // The version is that of the call the asking tab sits in.
  EXPECT_EQ(owner.at("callVersion").as_string(), room(key).CallVersions.at("Staff"));

  json::value member = poll(bia, key);
  EXPECT_EQ(member.at("calls"), json::parse("[\"Geral\"]"));
  EXPECT_TRUE(member.at("privateCalls").as_object().empty());
  EXPECT_TRUE(member.at("callPeople").as_object().empty());
  // ana stays in the member list, but her call reads as empty, as if she were in none.
  for (const auto& m : member.at("members").as_array()) EXPECT_EQ(m.at("call").as_string(), "");

  svc->setMediaBridge(std::make_shared<FakeMedia>());
  EXPECT_TRUE(poll(bia, key).at("counts").as_object().empty());
  EXPECT_EQ(poll(ana, key).at("counts"), json::parse("{\"Staff\":1}"));
  EXPECT_EQ(poll(ana, key).at("names"), json::parse("[\"ana\"]"));
  // Names cover the asker's own call, and bia is in none.
  EXPECT_EQ(poll(bia, key).at("names"), json::parse("[]"));
}

TEST_F(PollTest, WithAMediaServerNamesStopAtEightAndCountsSkipTabsWithoutAccess) {
  svc->setMediaBridge(std::make_shared<FakeMedia>());
  Tab ana = signIn("ana");
  std::string key = createRoom(ana);
  ASSERT_EQ(act(ana, "call", key, "\"call\":\"Geral\"").status(), 200);
  for (int i = 1; i <= 9; ++i) {
    Tab t = signIn("u" + std::to_string(i));
    join(t, key);
    poll(t, key);
    ASSERT_EQ(act(t, "call", key, "\"call\":\"Geral\"").status(), 200);
  }
  json::value v = poll(ana, key);
  // Ten are ana plus nine others. The count goes on past the limit of eight that applies to the
  // names.
  EXPECT_EQ(v.at("counts"), json::parse("{\"Geral\":10}"));
  ASSERT_EQ(v.at("names").as_array().size(), 8u);
  std::set<std::string> distinct;
  for (const auto& n : v.at("names").as_array()) distinct.insert(std::string(n.as_string()));
  EXPECT_EQ(distinct.size(), 8u);

  // A tab whose account lost access to a private call still sits in it until its next
  // request, but others do not count or name it.
  Tab bia = signIn("bia");
  join(bia, key);
  setRole(key, "bia", "admin");
  ASSERT_EQ(act(ana, "newCall", key, "\"name\":\"Staff\",\"role\":\"admin\"").status(), 200);
  ASSERT_EQ(act(bia, "call", key, "\"call\":\"Staff\"").status(), 200);
  ASSERT_EQ(act(ana, "call", key, "\"call\":\"Staff\"").status(), 200);
  // ana moved, so Geral falls from 10 to 9, while Staff holds her and bia.
  EXPECT_EQ(poll(ana, key).at("counts"), json::parse("{\"Geral\":9,\"Staff\":2}"));
  setRole(key, "bia", "member");  // behind the handlers' back
  // Makes sure bia's tab is still in the call; had it been removed, the lower count below would
  // prove nothing about access.
  ASSERT_EQ(room(key).Members.at(bia.key).Call, "Staff");
  v = poll(ana, key);
  EXPECT_EQ(v.at("counts"), json::parse("{\"Geral\":9,\"Staff\":1}"));
  EXPECT_EQ(v.at("names"), json::parse("[\"ana\"]"));
}

// Also covers order, escaping and a signal sent without data.
TEST_F(PollTest, SignalIsDeliveredInExactlyOnePoll) {
  Tab ana = signIn("ana"), bia = signIn("bia");
  std::string key = createRoom(ana);
  join(bia, key);
  for (const Tab* t : {&ana, &bia}) ASSERT_EQ(act(*t, "call", key, "\"call\":\"Geral\"").status(), 200);
  ASSERT_EQ(act(bia, "signal", key,
                "\"to\":\"" + base::publicID(ana.key) + "\",\"type\":\"offer\",\"data\":{\"sdp\":\"<x>\"}")
                .status(),
            200);
  ASSERT_EQ(act(bia, "signal", key, "\"to\":\"" + base::publicID(ana.key) + "\",\"type\":\"ice\"").status(), 200);
  http::Response w = act(ana, "poll", key);
  EXPECT_NE(w.body().find("\"signals\":[{\"from\":\"" + base::publicID(bia.key) +
                          "\",\"type\":\"offer\",\"data\":{\"sdp\":\"\\u003cx\\u003e\"}},{\"from\":\"" +
                          base::publicID(bia.key) + "\",\"type\":\"ice\",\"data\":null}]"),
            std::string::npos)
      << w.body();
  EXPECT_EQ(w.body().find(bia.key), std::string::npos);  // the sender's tab key never shows
  EXPECT_TRUE(poll(ana, key).at("signals").is_null());
}

}  // namespace
}  // namespace rooms::testing
