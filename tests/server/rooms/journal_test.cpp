// The rooms file written through its journal: what the disk holds after changes, a failed
// record undoing its change, and nobody seeing a change before its record is durable.
#include <atomic>
#include <future>
#include <thread>

#include "base/save.h"
#include "server/startup/startup.h"
#include "tests/server/rooms/room_fixture.h"

namespace rooms::testing {
namespace {

class RoomsJournalTest : public RoomsTest {
 protected:
  // Opens the journal; `gate` (when set) runs before every batch is written.
  void open(std::function<base::Status()> gate = {}) {
    store::journaledFile::options o;
    o.foldDelay = std::chrono::hours(1);
    o.maxStale = std::chrono::hours(1);
    o.beforeWrite = std::move(gate);
    ASSERT_TRUE(svc->openJournal(o).ok());
  }
  // The rooms a restart would load (file of record plus journal), as file bytes.
  std::string restartBytes() {
    Rooms loaded;
    base::Status st = startup::loadRooms(path, loaded);
    EXPECT_TRUE(st.ok()) << st.message();
    return encodeRooms(loaded);
  }
};

TEST_F(RoomsJournalTest, ChangesReachTheDiskAsRecordsAndFoldIntoTheFile) {
  open();
  Tab ana = signIn("ana"), bia = signIn("bia");
  std::string a = createRoom(ana, "A"), b = createRoom(bia, "B");
  join(bia, a);
  ASSERT_EQ(act(ana, "message", a, "\"text\":\"oi\"").status(), 200);
  ASSERT_EQ(act(bia, "newText", b, "\"name\":\"avisos\"").status(), 200);
  ASSERT_EQ(act(ana, "timeoutMember", a, "\"target\":\"bia\",\"minutes\":5").status(), 200);
  // Nothing was folded: the file of record is still absent, the journal holds everything.
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(restartBytes(), memoryBytes());

  ASSERT_TRUE(svc->journal()->foldNow().ok());
  EXPECT_EQ(fileBytes(), memoryBytes());
  EXPECT_EQ(std::filesystem::file_size(path + ".diario"), 0u);

  ASSERT_EQ(act(bia, "message", b, "\"text\":\"depois\"").status(), 200);
  EXPECT_EQ(restartBytes(), memoryBytes());
  ASSERT_TRUE(svc->closeJournal().ok());
  EXPECT_FALSE(std::filesystem::exists(path + ".diario"));
  EXPECT_EQ(fileBytes(), memoryBytes());
}

TEST_F(RoomsJournalTest, AFailedRecordUndoesTheChangeWithTheSaveAnswer) {
  std::atomic<bool> fail{false};
  open([&] { return fail ? base::Status::Error("write: No space left on device") : base::Status::OK(); });
  Tab ana = signIn("ana"), bia = signIn("bia");
  std::string key = createRoom(ana);
  ASSERT_EQ(act(ana, "message", key, "\"text\":\"um\"").status(), 200);
  const std::string before = memoryBytes();
  struct Case {
    std::function<http::Response()> change;
    const char* message;
  };
  std::vector<Case> cases = {
      {[&] { return act(ana, "message", key, "\"text\":\"dois\""); }, "Não foi possível salvar."},
      {[&] { return act(bia, "join", key, "\"profile\":{\"name\":\"bia\"}"); }, "Não foi possível salvar sua entrada."},
      {[&] { return act(ana, "newText", key, "\"name\":\"x\""); }, "Não foi possível salvar o canal."},
      {[&] { return act(ana, "poll", key, "\"profile\":{\"name\":\"Ana Nova\"}"); }, "Não foi possível salvar o nome."},
      {[&] { return api(ana, R"({"action":"create","name":"Outra","profile":{"name":"ana"}})"); },
       "Não foi possível salvar."},
  };
  for (const Case& c : cases) {
    fail = true;
    http::Response w = c.change();
    fail = false;
    EXPECT_EQ(w.status(), 500) << c.message << ": " << w.body();
    EXPECT_EQ(error(w), c.message);
    EXPECT_EQ(memoryBytes(), before) << c.message;
    EXPECT_EQ(restartBytes(), before) << c.message;
  }
  // The journal still takes changes afterwards.
  ASSERT_EQ(act(ana, "message", key, "\"text\":\"tres\"").status(), 200);
  EXPECT_EQ(restartBytes(), memoryBytes());
}

TEST_F(RoomsJournalTest, NobodySeesAChangeBeforeItIsDurableAndOtherRoomsGoOn) {
  std::atomic<bool> holding{false}, release{false}, fail{false};
  open([&] {
    if (holding) {
      holding = false;
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return fail ? base::Status::Error("write: Input/output error") : base::Status::OK();
  });
  Tab ana = signIn("ana"), bia = signIn("bia");
  std::string a = createRoom(ana, "A"), b = createRoom(bia, "B");
  join(bia, a);
  ASSERT_EQ(act(bia, "message", b, "\"text\":\"b1\"").status(), 200);

  for (bool failing : {true, false}) {
    fail = failing;
    release = false;
    holding = true;
    auto post = std::async(std::launch::async, [&] { return act(ana, "message", a, "\"text\":\"segura\""); });
    while (holding) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The record is being written: a reader of the room waits, one of another room does not.
    auto reader = std::async(std::launch::async, [&] { return get(&bia, "/chat?room=" + a, &Service::chat); });
    http::Response other = get(&bia, "/chat?room=" + b, &Service::chat);
    EXPECT_EQ(other.status(), 200);
    EXPECT_EQ(reader.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    release = true;
    http::Response posted = post.get();
    http::Response read = reader.get();
    EXPECT_EQ(posted.status(), failing ? 500 : 200) << posted.body();
    EXPECT_EQ(read.status(), 200);
    EXPECT_EQ(read.body().find("segura") != std::string::npos, !failing) << read.body();
  }
  EXPECT_EQ(restartBytes(), memoryBytes());
}

TEST_F(RoomsJournalTest, StartUpReplaysTheJournalAndStopsAtDamage) {
  open();
  Tab ana = signIn("ana");
  std::string key = createRoom(ana);
  ASSERT_EQ(act(ana, "message", key, "\"text\":\"guardada\"").status(), 200);
  const std::string journal = support::readFile(path + ".diario");
  ASSERT_FALSE(journal.empty());
  EXPECT_EQ(restartBytes(), memoryBytes());
  // Damaged copies are loaded from another name: the journal in use stays open and untouched
  // (Windows does not let a file that is open be replaced).
  const std::string copy = path + "-copia";
  if (std::filesystem::exists(path)) std::filesystem::copy_file(path, copy);
  // A torn last record: the start goes on without it.
  ASSERT_TRUE(base::saveFile(copy + ".diario", journal.substr(0, journal.size() - 5)).ok());
  Rooms torn;
  ASSERT_TRUE(startup::loadRooms(copy, torn).ok());
  EXPECT_EQ(encodeRooms(torn).find("guardada"), std::string::npos);
  // A record that decodes as JSON but not as a room stops it, naming the journal.
  std::string bad;
  store::appendRecord(bad, R"({"k":"x","v":{"Users":7}})");
  ASSERT_TRUE(base::saveFile(copy + ".diario", bad + journal).ok());
  Rooms loaded;
  base::Status st = startup::loadRooms(copy, loaded);
  EXPECT_FALSE(st.ok());
  EXPECT_NE(st.message().find(copy + ".diario"), std::string::npos) << st.message();
}

}  // namespace
}  // namespace rooms::testing
