// The real executable killed with SIGKILL at random moments while several clients write,
// over many rounds (some while a fold writes a file of record, some while a restart folds
// what the last one left): every restart succeeds, every acknowledged change is in the data
// files or their journals, every data file reads as JSON, every journal replays, and only
// journals and stale temporaries lie beside them.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#ifdef __linux__
#include <sys/mount.h>
#include <unistd.h>
#endif

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "base/json.h"
#include "server/privacy/privacy.h"
#include "server/store/journal.h"
#include "tests/support/child.h"
#include "tests/support/http_client.h"
#include "tests/support/temp_dir.h"

namespace {

namespace json = boost::json;
using support::Child;
using support::readFile;
using support::TempDir;

struct Reply {
  int status = 0;  // 0: no complete answer (refused, reset, cut)
  std::string body;
  std::string cookie;  // tarvelo_session value set by the answer
};

// One POST like a same-origin page, on its own connection; it stops waiting once `*down` is set.
Reply post(int port, const std::string& path, const std::string& body, const std::string& cookie = "",
           const std::string& tab = "", const std::atomic<bool>* down = nullptr) {
  std::string headers = "Content-Type: application/json\r\nSec-Fetch-Site: same-origin\r\n";
  if (!cookie.empty()) headers += "Cookie: tarvelo_session=" + cookie + "\r\n";
  if (!tab.empty()) headers += "X-Tarvelo-Session: " + tab + "\r\n";
  support::HttpReply r = support::httpRequest(port, "POST", path, headers, body, down);
  Reply reply;
  if (!r.ok) return reply;
  reply.status = r.status;
  reply.body = r.body;
  std::string set = r.header("Set-Cookie");
  const std::string prefix = "tarvelo_session=";
  if (set.rfind(prefix, 0) == 0) reply.cookie = set.substr(prefix.size(), set.find(';') - prefix.size());
  return reply;
}

std::string field(const std::string& body, const char* name) {
  json::value v = json::parse(body);
  return std::string(v.at(name).as_string());
}

std::string hexKey(std::mt19937_64& rng) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 32; ++i) s += digits[rng() % 16];
  return s;
}

// What a start would load: the file of record (an object keyed by entity, or the array of
// privacy requests keyed by place) with its journal replayed, written back compactly. Empty
// with a message in `error` when either is damaged.
std::string effective(const std::string& path, std::string& error) {
  json::object all;
  std::string bytes = readFile(path);
  if (!bytes.empty()) {
    boost::system::error_code ec;
    json::value v = json::parse(bytes, ec);
    if (!ec && v.is_array()) {
      size_t place = 0;
      for (json::value& e : v.as_array())
        if (!e.is_null()) all[privacy::requestKey(place++)] = std::move(e);
    } else if (ec || !v.is_object()) {
      error = path + " is not a JSON object: " + bytes.substr(0, 200);
      return "";
    } else {
      all = std::move(v.as_object());
    }
  }
  base::Status st = store::replayJournal(path, [&](const store::entityChange& c) {
    if (c.value)
      all[c.key] = *c.value;
    else
      all.erase(c.key);
    return base::Status::OK();
  });
  if (!st.ok()) {
    error = st.message();
    return "";
  }
  return base::toJSON(json::value(std::move(all)));
}

// One writer's record: the last number acknowledged and the texts acknowledged so far.
struct Writer {
  std::string name;
  int sent = 0;                   // numbers 1..sent have been sent
  std::vector<std::string> acked;  // in order
  std::string unexpected;         // an answer other than 200 while the server was up
};

class CrashTest : public ::testing::Test {
 protected:
  void SetUp() override { data = dir.file("servidores.json"); }

  void spawn() {
    server.emplace(TARVELO_BINARY,
                   std::vector<std::string>{"--no-open", "--listen=127.0.0.1:0", "--data=" + data},
                   std::map<std::string, std::string>{
                       {"HOME", dir.file("home")}, {"PATH", "/usr/bin:/bin"}, {"LANG", "C.UTF-8"}});
  }
  // Starts the executable on the data folder; the port, or 0 when it did not start.
  int start() {
    spawn();
    std::string line = server->firstLine();
    static const std::regex re(R"(Tarvelo: http://127\.0\.0\.1:(\d+))");
    std::smatch m;
    if (!std::regex_match(line, m, re)) return 0;
    return std::stoi(m[1]);
  }
  void kill() {  // SIGKILL, then wait for the process
    server->kill();
    server.reset();
  }

  TempDir dir;
  std::string data;
  std::optional<Child> server;
};

TEST_F(CrashTest, KilledWhileWritingLosesNothingAcknowledged) {
  std::random_device rd;
  const uint64_t seed = (uint64_t(rd()) << 32) | rd();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);

  // Four accounts; two write chat messages in their own rooms (rooms file), one its
  // profile (accounts file) and direct messages to the fourth, its friend (friends file).
  // A fifth writer registers accounts (accounts and sessions files) and files privacy
  // requests with them (privacy requests file), each kind once per account.
  int port = start();
  ASSERT_GT(port, 0) << server->err();
  struct Person {
    std::string cookie, id, room, tab;
  };
  std::vector<Person> people(4);
  for (int i = 0; i < 4; ++i) {
    Reply r = post(port, "/account",
                   R"({"action":"register","email":"p)" + std::to_string(i) +
                       R"(@exemplo.com","password":"senha-muito-boa","name":"Pessoa","tag":"000)" +
                       std::to_string(i) + R"("})");
    ASSERT_EQ(r.status, 200) << r.body;
    people[i].cookie = r.cookie;
    people[i].id = field(r.body, "id");
    people[i].tab = hexKey(rng);
  }
  for (int i = 0; i < 2; ++i) {
    Reply r = post(port, "/api", R"({"action":"create","name":"Sala )" + std::to_string(i) + R"("})",
                   people[i].cookie, people[i].tab);
    ASSERT_EQ(r.status, 200) << r.body;
    people[i].room = field(r.body, "room");
  }
  ASSERT_EQ(post(port, "/social", R"({"action":"request","name":"Pessoa","tag":"0003"})", people[2].cookie).status,
            200);
  ASSERT_EQ(post(port, "/social", R"({"action":"acceptFriend","target":")" + people[2].id + R"("})",
                 people[3].cookie)
                .status,
            200);

  std::vector<Writer> writers(5);
  writers[0].name = "c0-";
  writers[1].name = "c1-";
  writers[2].name = "b";
  writers[3].name = "s";
  writers[4].name = "p";
  static const char* kinds[] = {"acesso", "correcao", "exclusao", "informacoes", "outro"};
  std::string filer;  // the privacy writer's account: its session, and the kinds it has used
  size_t filerKinds = 5;
  // Set once the server of the round is killed: a request still waiting gives up.
  std::atomic<bool> down{false};
  // The request that writes number n for writer w.
  auto request = [&](int w, int n, int port) -> Reply {
    const std::string text = writers[w].name + std::to_string(n);
    switch (w) {
      case 0:
      case 1:
        return post(port, "/api", R"({"action":"message","room":")" + people[w].room + R"(","text":")" + text + R"("})",
                    people[w].cookie, people[w].tab, &down);
      case 2:
        return post(port, "/profile", R"({"name":"Pessoa","bio":")" + text + R"("})", people[2].cookie, "", &down);
      case 3:
        return post(port, "/social", R"({"action":"message","target":")" + people[3].id + R"(","text":")" + text + R"("})",
                    people[2].cookie, "", &down);
      default: {
        if (filerKinds == 5) {
          Reply r = post(port, "/account",
                         R"({"action":"register","email":"q)" + std::to_string(n) +
                             R"(@exemplo.com","password":"senha-muito-boa","name":"Q)" + std::to_string(n) +
                             R"(","tag":"0009"})",
                         "", "", &down);
          if (r.status != 200) return r;
          filer = r.cookie;
          filerKinds = 0;
        }
        // A kind once per account: sent again it would answer the first request (200).
        Reply r = post(port, "/privacy/requests",
                       R"({"kind":")" + std::string(kinds[filerKinds++]) + R"(","details":")" + text + R"("})", filer, "",
                       &down);
        if (r.status == 201) r.status = 200;
        else if (r.status == 200) r.status = 409;  // an answer about an earlier request
        return r;
      }
    }
  };

  const std::set<std::string> dataFiles = {"servidores.json", "servidores.json.contas",
                                           "servidores.json.contas.sessoes", "servidores.json.amizades",
                                           "servidores.json.contas.privacidade"};
  const auto began = std::chrono::steady_clock::now();
  int rounds = 0;
  for (; rounds < 60; ++rounds) {
    // About 50 s of rounds (20 or more on an idle machine); at least 3 where a round is slow.
    if (rounds >= 3 && std::chrono::steady_clock::now() - began > std::chrono::seconds(50)) break;
    SCOPED_TRACE("round " + std::to_string(rounds));
    if (rounds > 0) {
      if (rng() % 8 == 0) {  // now and then, a kill while the files load
        spawn();
        std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 30));
        kill();
      }
      port = start();
      ASSERT_GT(port, 0) << "restart failed: " << server->err();
    }
    // A new server knows no tabs: each chat writer's tab polls its room first.
    for (int i = 0; i < 2; ++i)
      ASSERT_EQ(post(port, "/api", R"({"action":"poll","room":")" + people[i].room + R"("})", people[i].cookie,
                     people[i].tab)
                    .status,
                200);

    down = false;
    std::vector<std::thread> threads;
    for (int w = 0; w < 5; ++w) {
      threads.emplace_back([&, w, port] {
        Writer& me = writers[w];
        while (!down.load()) {
          int n = ++me.sent;
          Reply r = request(w, n, port);
          if (r.status == 200) {
            me.acked.push_back(me.name + std::to_string(n));
          } else if (r.status != 0 && !down.load()) {
            me.unexpected = std::to_string(r.status) + " " + r.body;
            return;
          } else {
            return;  // the server is gone
          }
        }
      });
    }
    // Kill at a random moment: sometimes at once, mostly while the writers are busy, and now and
    // then after the 3 s a busy file of record may lag its journal, around a fold.
    const int pick = static_cast<int>(rng() % 8);
    std::this_thread::sleep_for(std::chrono::milliseconds(pick == 0   ? rng() % 20
                                                          : pick == 1 ? 2900 + rng() % 800
                                                                      : 20 + rng() % 600));
    down = true;
    kill();
    for (auto& t : threads) t.join();
    for (const Writer& w : writers) ASSERT_EQ(w.unexpected, "") << w.name;

    // Only data files, their journals and temporaries; every data file whole JSON, every
    // journal whole but for a torn last record. `files` holds what the next start loads.
    std::map<std::string, std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
      std::string name = e.path().filename().string();
      if (name == "home") continue;
      std::string stem = name;
      if (stem.ends_with(".tmp")) stem.resize(stem.size() - 4);
      if (stem.ends_with(".diario")) stem.resize(stem.size() - 7);
      ASSERT_TRUE(dataFiles.count(stem)) << "unexpected file " << name;
      if (name != stem) continue;
      boost::system::error_code ec;
      json::parse(readFile(e.path().string()), ec);
      ASSERT_FALSE(ec) << name << " is not JSON after the kill: " << readFile(e.path().string()).substr(0, 200);
    }
    for (const std::string& name : dataFiles) {
      std::string error;
      files[name] = effective(dir.file(name), error);
      ASSERT_EQ(error, "") << name;
    }

    // Every acknowledged change is there. Rooms keep their newest 100 messages and a
    // friendship its newest 250, so older ones may have gone: every acknowledged message
    // from the oldest one kept on must be there, and the last one acknowledged always.
    for (int w : {0, 1, 3, 4}) {
      const Writer& me = writers[w];
      if (me.acked.empty()) continue;
      const std::string& file = files[w == 3   ? "servidores.json.amizades"
                                      : w == 4 ? "servidores.json.contas.privacidade"
                                               : "servidores.json"];
      std::set<int> kept;
      const std::regex text("\"" + me.name + "(\\d+)\"");
      for (std::sregex_iterator it(file.begin(), file.end(), text), end; it != end; ++it)
        kept.insert(std::stoi((*it)[1]));
      ASSERT_FALSE(kept.empty()) << me.acked.back() << " was acknowledged but no message is in the file";
      for (const std::string& t : me.acked) {
        int n = std::stoi(t.substr(me.name.size()));
        if (n >= *kept.begin() || &t == &me.acked.back()) {
          ASSERT_TRUE(kept.count(n)) << t << " was acknowledged but is not in the file";
        }
      }
    }
    // The profile holds the last acknowledged text or one sent after it whose answer
    // never came (a kill can land between the save and the answer).
    if (!writers[2].acked.empty()) {
      const std::string& accounts = files["servidores.json.contas"];
      std::smatch m;
      static const std::regex bio(R"re("bio":"b(\d+)")re");
      ASSERT_TRUE(std::regex_search(accounts, m, bio)) << accounts.substr(0, 400);
      const int stored = std::stoi(m[1]);
      const int acked = std::stoi(writers[2].acked.back().substr(1));
      EXPECT_TRUE(stored >= acked && stored <= writers[2].sent)
          << "b" << acked << " was acknowledged and b" << writers[2].sent << " sent last, but the file holds b"
          << stored;
    }
  }
  size_t total = 0;
  std::string each;
  for (const Writer& w : writers) {
    total += w.acked.size();
    each += " " + w.name + ":" + std::to_string(w.acked.size());
  }
  std::printf("%d rounds, %zu acknowledged writes (%s)\n", rounds, total, each.c_str() + 1);
  EXPECT_GT(total, 0u);

  // The last state starts again and answers.
  port = start();
  ASSERT_GT(port, 0) << server->err();
  Reply me = post(port, "/account", R"({"action":"me"})", people[0].cookie);
  EXPECT_EQ(me.status, 200);
  EXPECT_EQ(field(me.body, "id"), people[0].id);
}

#ifdef __linux__
// A data folder on a small file system that fills up: writes are refused with the handler's
// save message and change nothing, reads go on, nothing acknowledged is lost, and writes are
// taken again once there is room.
TEST_F(CrashTest, AFullDiskRefusesWritesAndRecovers) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  const std::string disk = dir.file("disco");
  std::filesystem::create_directories(disk);
  if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=2m,mode=0700") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  struct unmount {
    std::string at;
    ~unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmountAtEnd{disk};
  data = disk + "/servidores.json";

  int port = start();
  ASSERT_GT(port, 0) << server->err();
  Reply r = post(port, "/account",
                 R"({"action":"register","email":"ana@exemplo.com","password":"senha-muito-boa","name":"Ana","tag":"0001"})");
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string cookie = r.cookie;
  std::random_device rd;
  std::mt19937_64 rng((uint64_t(rd()) << 32) | rd());
  const std::string tab = hexKey(rng);
  r = post(port, "/api", R"({"action":"create","name":"Sala"})", cookie, tab);
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string room = field(r.body, "room");
  auto say = [&](const std::string& text) {
    return post(port, "/api", R"({"action":"message","room":")" + room + R"(","text":")" + text + R"("})", cookie, tab);
  };
  std::vector<std::string> acked;
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(say("antes-" + std::to_string(i)).status, 200);
    acked.push_back("antes-" + std::to_string(i));
  }

  // Fill the file system to the last byte.
  const std::string filler = disk + "/enchimento";
  {
    FILE* f = std::fopen(filler.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::string block(4096, 'x');
    while (std::fwrite(block.data(), 1, block.size(), f) == block.size()) {
    }
    std::fclose(f);
    f = std::fopen(filler.c_str(), "ab");
    while (f && std::fputc('x', f) != EOF && std::fflush(f) == 0) {
    }
    if (f) std::fclose(f);
  }

  // Posts go on until the journal cannot take one: that one is refused as a failed save.
  std::vector<std::string> refusedTexts;
  int refused = 0;
  for (int i = 0; i < 60 && refused < 3; ++i) {
    const std::string text = "cheio-" + std::to_string(i);
    r = say(text);
    if (r.status == 200) {
      acked.push_back(text);
      continue;
    }
    ASSERT_EQ(r.status, 500) << r.body;
    EXPECT_EQ(field(r.body, "error"), "Não foi possível salvar.");
    refusedTexts.push_back(text);
    ++refused;
  }
  ASSERT_EQ(refused, 3) << "the full file system took every post";
  r = post(port, "/api", R"({"action":"poll","room":")" + room + R"("})", cookie, tab);
  EXPECT_EQ(r.status, 200) << r.body;

  // Room again: the next post is taken, and a restart finds every acknowledged one.
  std::filesystem::remove(filler);
  r = say("depois");
  ASSERT_EQ(r.status, 200) << r.body;
  acked.push_back("depois");
  kill();
  std::string error;
  const std::string rooms = effective(data, error);
  ASSERT_EQ(error, "");
  for (const std::string& text : acked) EXPECT_NE(rooms.find("\"" + text + "\""), std::string::npos) << text;
  for (const std::string& text : refusedTexts) EXPECT_EQ(rooms.find("\"" + text + "\""), std::string::npos) << text;
  port = start();
  ASSERT_GT(port, 0) << server->err();
  kill();
}
#endif

}  // namespace
