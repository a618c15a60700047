// The journal: record frames and their damage, replay, group commit, folding and failures.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/save.h"
#include "server/store/journal.h"
#include "tests/support/temp_dir.h"

namespace {

using store::journaledFile;

// Builds the bytes of a journal by framing the payloads one after another, so tests can cut or
// alter them before anything reads them.
std::string frames(const std::vector<std::string>& payloads) {
  std::string out;
  for (const auto& p : payloads) store::appendRecord(out, p);
  return out;
}

std::shared_ptr<const std::string> text(std::string s) { return std::make_shared<const std::string>(std::move(s)); }

// The entities a file of record plus its journal give, as the owner of the file would load them.
std::map<std::string, std::string> load(const std::string& path) {
  // Starts from the file of record and applies the journal over it, in order: a change with a
  // value replaces the entity, one without a value removes it. An empty file of record counts as
  // no entities, so a journal alone can be loaded too.
  std::map<std::string, std::string> out;
  std::string bytes = support::readFile(path);
  if (!bytes.empty()) {
    std::optional<boost::json::value> v = base::parseWhole(bytes);
    EXPECT_TRUE(v && v->is_object()) << path;
    if (v && v->is_object())
      for (const auto& e : v->as_object()) out[std::string(e.key())] = base::toJSON(e.value());
  }
  base::Status st = store::replayJournal(path, [&](const store::entityChange& c) {
    if (c.value)
      out[c.key] = base::toJSON(*c.value);
    else
      out.erase(c.key);
    return base::Status::OK();
  });
  EXPECT_TRUE(st.ok()) << st.message();
  return out;
}

bool exists(const std::string& path) { return std::filesystem::exists(path); }

TEST(JournalFrame, ChecksumAndMask) {
  EXPECT_EQ(store::crc32c("123456789"), 0xE3069283u);  // the CRC-32C check value
  // The second argument is the checksum of the bytes before, so a checksum can be built piece by
  // piece.
  EXPECT_EQ(store::crc32c("6789", store::crc32c("12345")), 0xE3069283u);
  // Longer inputs, split anywhere, against the bit-by-bit definition (the fast paths work on
  // eight bytes at a time).
  auto bitwise = [](std::string_view data) {
    // The register starts as all ones, takes the bits of each byte lowest first and is inverted at
    // the end. It is slow but simple enough to judge the faster code by.
    uint32_t c = 0xffffffffu;
    for (unsigned char b : data) {
      c ^= b;
      for (int i = 0; i < 8; ++i) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
    }
    return ~c;
  };
  std::string text;
  // 131 is odd, so the bytes run through all 256 values before they repeat: 7, 138, 13 and so on.
  for (int i = 0; i < 300; ++i) text += static_cast<char>((i * 131 + 7) & 0xff);
  // The lengths lie on and around multiples of eight. For 300 the cuts are 0, 100 and 299; a cut
  // at 0 also checks that an empty first part changes nothing.
  for (size_t len : {1u, 7u, 8u, 9u, 16u, 63u, 300u})
    for (size_t cut : {size_t(0), len / 3, len - 1}) {
      std::string_view all = std::string_view(text).substr(0, len);
      EXPECT_EQ(store::crc32c(all.substr(cut), store::crc32c(all.substr(0, cut))), bitwise(all)) << len << "/" << cut;
    }
  // Masking must change the value and be reversible, also at the extremes 0 and 0xffffffff.
  for (uint32_t c : {0u, 1u, 0xE3069283u, 0xffffffffu}) {
    EXPECT_NE(store::maskCRC(c), c);
    EXPECT_EQ(store::unmaskCRC(store::maskCRC(c)), c);
  }
  std::string one = frames({"{\"k\":\"a\"}"});
  // The payload {"k":"a"} is 9 bytes long. The frame begins with four fixed bytes, then the length
  // in four bytes, lowest first: 9, 0, 0, 0.
  ASSERT_EQ(one.size(), store::kRecordHeader + 9);
  EXPECT_EQ(one.substr(0, 4), "TVGR");
  EXPECT_EQ(one[4], 9);
  EXPECT_EQ(one.substr(5, 3), std::string(3, '\0'));
}

// What follows a bad frame decides its meaning. With no intact record after it, it is a torn tail,
// as an interrupted append leaves, and the records before it count. With an intact record after
// it, the journal is damaged.
TEST(JournalFrame, DamagedInputs) {
  const std::vector<std::string> payloads = {R"({"k":"a","v":1})", R"({"k":"b","v":[2,3]})", R"({"k":"a"})"};
  const std::string good = frames(payloads);
  // Offsets where the second and third frames begin. The payloads are 15, 19 and 9 bytes long, so
  // these move with them when a payload is edited.
  const size_t first = store::kRecordHeader + payloads[0].size();
  const size_t second = first + store::kRecordHeader + payloads[1].size();
  // Changes a single bit. In the last length, 9 becomes 25, which reaches past the end of the
  // bytes; in the second, 19 becomes 3, so the frame seems to end early while the intact third
  // record still follows.
  auto flip = [&](size_t at) {
    std::string s = good;
    s[at] = static_cast<char>(s[at] ^ 0x10);
    return s;
  };
  struct Case {
    const char* name;
    std::string bytes;
    size_t records;
    bool torn;
    bool damaged;
  };
  std::vector<Case> cases = {
      {"empty", "", 0, false, false},
      {"whole", good, 3, false, false},
      {"a duplicated record is a record", frames({payloads[0], payloads[0], payloads[1]}), 3, false, false},
      {"last header cut", good.substr(0, second + 5), 2, true, false},
      {"last payload cut", good.substr(0, good.size() - 1), 2, true, false},
      {"last payload flipped", flip(good.size() - 2), 2, true, false},
      {"last length flipped", flip(second + 4), 2, true, false},
      {"zeros after the last record", good + std::string(4096, '\0'), 3, true, false},
      {"a lone byte after the last record", good + "T", 3, true, false},
      {"second payload flipped", flip(second - 2), 1, false, true},
      {"second length flipped", flip(first + 4), 1, false, true},
      {"second length huge", [&] { std::string s = good; s[first + 7] = '\x7f'; return s; }(), 1, false, true},
      {"second checksum flipped", flip(first + 9), 1, false, true},
      {"second magic flipped", flip(first), 1, false, true},
      {"first record cut short before the others", good.substr(0, first - 1) + good.substr(first), 0, false, true},
      {"garbage between records", good.substr(0, first) + "xx" + good.substr(first), 1, false, true},
      {"zeros before a record", std::string(12, '\0') + good, 0, false, true},
  };
  for (const Case& c : cases) {
    store::journalScan scan = store::scanJournal(c.bytes);
    EXPECT_EQ(scan.records.size(), c.records) << c.name;
    EXPECT_EQ(scan.torn, c.torn) << c.name;
    EXPECT_EQ(!scan.damage.empty(), c.damaged) << c.name << ": " << scan.damage;
    if (!c.damaged) {
      // validBytes must end right after the last whole record, so that a torn tail can be told
      // from what is to be kept. For an empty journal that is 0.
      size_t whole = 0;
      for (auto r : scan.records) whole += store::kRecordHeader + r.size();
      EXPECT_EQ(scan.validBytes, whole) << c.name;
    }
  }
  store::journalScan scan = store::scanJournal(good);
  ASSERT_EQ(scan.records.size(), 3u);
  // A record is the payload alone, without its header, and the records come in the order they were
  // appended.
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(scan.records[i], payloads[i]);
}

TEST(JournalReplay, TornTailDamageAndUndecodableRecords) {
  support::TempDir dir;
  const std::string path = dir.file("servidores.json");
  const std::string journal = path + ".diario";
  // Sets a, sets b, then removes a. Read whole, only b is left; with the last three bytes cut off,
  // the removal is lost and a keeps its value.
  const std::string good = frames({R"({"k":"a","v":{"x":1}})", R"({"k":"b","v":2})", R"({"k":"a"})"});
  struct Case {
    const char* name;
    std::string bytes;
    bool ok;
    std::map<std::string, std::string> result;
  };
  // The later cases have intact frames with valid checksums but payloads that are not a proper
  // change, or that the callback refuses. These are errors even in the last record, where a torn
  // frame would merely be dropped.
  std::vector<Case> cases = {
      {"whole", good, true, {{"b", "2"}}},
      {"torn last record dropped", good.substr(0, good.size() - 3), true, {{"a", R"({"x":1})"}, {"b", "2"}}},
      {"damage before the last", [&] { std::string s = good; s[store::kRecordHeader + 3] ^= 1; return s; }(), false, {}},
      {"frame holds no JSON", frames({"not json", R"({"k":"b","v":2})"}), false, {}},
      {"key not a string", frames({R"({"k":1,"v":2})"}), false, {}},
      {"unknown field", frames({R"({"k":"a","v":2,"w":3})"}), false, {}},
      {"trailing bytes after the value", frames({R"({"k":"a","v":2} x)"}), false, {}},
      {"rejected by the owner", frames({R"({"k":"bad","v":2})"}), false, {}},
  };
  for (const Case& c : cases) {
    base::saveFile(journal, c.bytes);
    std::map<std::string, std::string> got;
    size_t records = 0;
    bool torn = false;
    base::Status st = store::replayJournal(
        path,
        [&](const store::entityChange& ch) {
          if (ch.key == "bad") return base::Status::Error("chave recusada");
          if (ch.value)
            got[ch.key] = base::toJSON(*ch.value);
          else
            got.erase(ch.key);
          return base::Status::OK();
        },
        &records, &torn);
    EXPECT_EQ(st.ok(), c.ok) << c.name << ": " << st.message();
    if (c.ok) {
      EXPECT_EQ(got, c.result) << c.name;
      // The expected flag is read from the case's name, so "torn" may appear only in the names of
      // cases with a torn tail.
      EXPECT_EQ(torn, std::string(c.name).find("torn") != std::string::npos) << c.name;
    } else {
      // The message must name the journal file, so that whoever reads the error knows which file
      // to look at.
      EXPECT_NE(st.message().find(journal), std::string::npos) << c.name << ": " << st.message();
    }
  }
  std::filesystem::remove(journal);
  // Starts at 7 to show that the count is set even when there is no journal. The callback would
  // fail if it were called, so an OK status also shows that it was not.
  size_t records = 7;
  EXPECT_TRUE(store::replayJournal(path, [](const store::entityChange&) { return base::Status::Error("x"); }, &records).ok());
  EXPECT_EQ(records, 0u);
}

journaledFile::options quick() {
  journaledFile::options o;
  o.foldDelay = std::chrono::milliseconds(50);
  o.maxStale = std::chrono::milliseconds(200);
  return o;
}

TEST(JournaledFile, ConcurrentWritersFoldAndCleanStop) {
  support::TempDir dir;
  const std::string path = dir.file("servidores.json");
  journaledFile::options o;
  // An hour for both times keeps timed folds out of the test, so the folds counted below are the
  // ones it asks for.
  o.foldDelay = std::chrono::hours(1);
  o.maxStale = std::chrono::hours(1);
  auto jf = std::make_unique<journaledFile>(path, store::assembleObject, journaledFile::Entities{}, o);
  ASSERT_TRUE(jf->start().ok());
  EXPECT_TRUE(exists(path + ".diario"));

  std::vector<std::thread> writers;
  for (int w = 0; w < 8; ++w) {
    writers.emplace_back([&, w] {
      // Each writer has its own key and waits for a change before making the next, so its last
      // value, 40, must win however the threads interleave.
      for (int i = 1; i <= 40; ++i) {
        auto t = jf->put("w" + std::to_string(w), text(std::to_string(i)));
        EXPECT_TRUE(jf->wait(t).ok());
      }
    });
  }
  for (auto& t : writers) t.join();
  // There are 8 x 40 = 320 changes. A batch may carry several of them, so there can be fewer
  // batches but never more.
  EXPECT_LE(jf->batches(), 320u);
  // Nothing folded yet: the journal holds every change; a copy taken now reads whole.
  EXPECT_EQ(jf->folds(), 0u);
  std::map<std::string, std::string> expected;
  for (int w = 0; w < 8; ++w) expected["w" + std::to_string(w)] = "40";
  EXPECT_EQ(load(path), expected);

  ASSERT_TRUE(jf->foldNow().ok());
  EXPECT_EQ(jf->folds(), 1u);
  // A fold empties the journal but leaves the file in place; only the clean stop further down
  // removes it.
  EXPECT_EQ(std::filesystem::file_size(path + ".diario"), 0u);
  EXPECT_EQ(load(path), expected);

  // Removal, then a change after the fold, then a clean stop: no journal, the file complete.
  ASSERT_TRUE(jf->wait(jf->put("w0", nullptr)).ok());
  ASSERT_TRUE(jf->wait(jf->put("w9", text(R"({"n":"\u00e9"})"))).ok());
  ASSERT_TRUE(jf->close().ok());
  EXPECT_FALSE(exists(path + ".diario"));
  EXPECT_FALSE(exists(path + ".tmp"));
  expected.erase("w0");
  expected["w9"] = R"({"n":"é"})";
  EXPECT_EQ(load(path), expected);
  // After close a change is refused, not lost silently.
  EXPECT_FALSE(jf->wait(jf->put("w1", text("1"))).ok());
}

// Holds the first batch in its hook while 100 more changes queue up, then checks that those 100 go
// out together.
TEST(JournaledFile, GroupCommitSharesOneFlush) {
  support::TempDir dir;
  const std::string path = dir.file("d.json");
  std::atomic<bool> release{false};
  std::atomic<int> writes{0};
  journaledFile::options o;
  o.beforeWrite = [&] {
    // The first batch waits until every other record is queued behind it.
    if (writes++ == 0)
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return base::Status::OK();
  };
  journaledFile jf(path, store::assembleObject, {}, o);
  ASSERT_TRUE(jf.start().ok());
  std::vector<std::shared_ptr<journaledFile::ticket>> tickets;
  // Queued alone. The loop below waits until the hook has been entered, so this record's batch is
  // already closed when the others arrive.
  tickets.push_back(jf.put("first", text("0")));
  while (jf.batches() == 0 && writes == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  for (int i = 0; i < 100; ++i) tickets.push_back(jf.put("k" + std::to_string(i), text(std::to_string(i))));
  release = true;
  for (auto& t : tickets) EXPECT_TRUE(jf.wait(t).ok());
  // 101 changes in two batches: the first record, then the 100 that queued behind it.
  EXPECT_EQ(jf.batches(), 2u);
  EXPECT_EQ(writes.load(), 2);
}

// A fold whose snapshot is taken just after a batch was flushed, but before its values were
// published, must not cut that batch's records off the journal: nothing acknowledged is lost.
TEST(JournaledFile, AFoldBetweenAFlushAndItsPublicationKeepsTheRecords) {
  support::TempDir dir;
  const std::string path = dir.file("d.json");
  // Set only once "a" is safely stored. The exchange in the hook clears it, so a single batch, the
  // one with "b", starts the fold.
  std::atomic<bool> armed{false};
  std::thread folder;
  journaledFile* file = nullptr;
  journaledFile::options o;
  o.foldDelay = std::chrono::hours(1);
  o.maxStale = std::chrono::hours(1);
  o.afterWrite = [&] {
    if (!armed.exchange(false)) return;
    // The fold takes its snapshot and writes the file of record now; its cut waits for this
    // thread, the journal's writer.
    folder = std::thread([&] { EXPECT_TRUE(file->foldNow().ok()); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The file of record showing only "a" proves that the snapshot was taken without "b", although
    // the record of "b" is already in the journal. The deadline keeps a failure from hanging the
    // test.
    while (support::readFile(path) != R"({"a":"1"})" && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  journaledFile jf(path, store::assembleObject, {}, o);
  // The hook reaches the object through this pointer, so it is set before start() and before any
  // change is written.
  file = &jf;
  ASSERT_TRUE(jf.start().ok());
  ASSERT_TRUE(jf.wait(jf.put("a", text("\"1\""))).ok());
  armed = true;
  ASSERT_TRUE(jf.wait(jf.put("b", text("\"2\""))).ok());
  // The hook assigns `folder` on the journal's writer thread. The join relies on the ticket of "b"
  // being settled only after the hook has returned.
  folder.join();
  // The file of record still lacks "b", so the load below can find it only in the journal. Had the
  // fold emptied the journal whole, "b" would be gone.
  EXPECT_EQ(support::readFile(path), R"({"a":"1"})");
  std::map<std::string, std::string> want{{"a", "\"1\""}, {"b", "\"2\""}};
  EXPECT_EQ(load(path), want);  // as a crash now would leave it
  ASSERT_TRUE(jf.close().ok());
  EXPECT_EQ(load(path), want);
}

TEST(JournaledFile, FailedWriteLeavesNoRecordAndLaterWritesWork) {
  support::TempDir dir;
  const std::string path = dir.file("d.json");
  std::atomic<bool> fail{false};
  journaledFile::options o = quick();
  // Replaces the short times from quick(): a timed fold would write the file of record, and the
  // check of the journal alone would no longer hold.
  o.foldDelay = std::chrono::hours(1);
  o.maxStale = std::chrono::hours(1);
  // Stands in for a full disk: while `fail` is set, a batch is refused before its write and its
  // waiters get this error.
  o.beforeWrite = [&] { return fail ? base::Status::Error("write: No space left on device") : base::Status::OK(); };
  // The starting value 1 exists only in memory, so the load below finds "a" through its journal
  // record alone.
  journaledFile jf(path, store::assembleObject, {{"a", text("1")}}, o);
  ASSERT_TRUE(jf.start().ok());
  ASSERT_TRUE(jf.wait(jf.put("a", text("2"))).ok());
  fail = true;
  base::Status st = jf.wait(jf.put("a", text("3")));
  EXPECT_FALSE(st.ok());
  EXPECT_NE(st.message().find("No space"), std::string::npos);
  EXPECT_FALSE(jf.wait(jf.put("b", text("4"))).ok());
  fail = false;
  ASSERT_TRUE(jf.wait(jf.put("c", text("5"))).ok());
  // The journal alone (the file of record was never written) holds exactly the acknowledged changes.
  EXPECT_EQ(load(path), (std::map<std::string, std::string>{{"a", "2"}, {"c", "5"}}));
  // The fold writes from the entities in memory, so this also shows that the refused changes, 3
  // for "a" and the new "b", were not kept there.
  ASSERT_TRUE(jf.foldNow().ok());
  EXPECT_EQ(support::readFile(path), R"({"a":2,"c":5})");
}

TEST(JournaledFile, FoldsWithinTheStalenessBoundWhileBusy) {
  support::TempDir dir;
  const std::string path = dir.file("d.json");
  journaledFile::options o;
  o.foldDelay = std::chrono::hours(1);  // changes never pause long enough
  // Changes come about every 5 ms, so the pause that foldDelay asks for never occurs. Only this
  // bound can start a fold.
  o.maxStale = std::chrono::milliseconds(100);
  journaledFile jf(path, store::assembleObject, {}, o);
  ASSERT_TRUE(jf.start().ok());
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(800);
  int n = 0;
  while (std::chrono::steady_clock::now() < end) {
    ASSERT_TRUE(jf.wait(jf.put("n", text(std::to_string(++n)))).ok());
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // 800 ms of changes leave room for about eight folds at 100 ms each; asking for two allows for a
  // slow machine.
  EXPECT_GE(jf.folds(), 2u);
  // The last change reaches the file of record within the bound (with slack for a slow machine).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (support::readFile(path) != "{\"n\":" + std::to_string(n) + "}" && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(support::readFile(path), "{\"n\":" + std::to_string(n) + "}");
}

// A whole journal left from the last run is folded by the fold thread right after the start;
// one with a torn last record is folded before start() returns, so nothing follows the torn bytes.
TEST(JournaledFile, StartFoldsALeftJournalAndSizeBoundFolds) {
  for (const bool torn : {false, true}) {
    SCOPED_TRACE(torn ? "torn last record" : "whole journal");
    support::TempDir dir;
    const std::string path = dir.file("d.json");
    base::saveFile(path, R"({"a":1})");
    // The journal adds b and removes a, so it and the file of record, which still holds a, must be
    // read together to give the right result.
    std::string left = frames({R"({"k":"b","v":2})", R"({"k":"a"})"});
    // Only the first 15 bytes of the frame, fewer than its payload and header together, so z must
    // not appear in any result.
    if (torn) left += frames({R"({"k":"z","v":9})"}).substr(0, 15);
    base::saveFile(path + ".diario", left);
    // The entities given to the constructor must already include the changes in the left journal:
    // the fold writes them out and then drops the journal's records.
    std::map<std::string, std::string> loaded = load(path);
    journaledFile::Entities entities;
    for (auto& [k, v] : loaded) entities[k] = text(v);
    journaledFile::options o;
    o.foldBytes = 1000;
    o.foldDelay = std::chrono::hours(1);
    o.maxStale = std::chrono::hours(1);
    journaledFile jf(path, store::assembleObject, std::move(entities), o);
    ASSERT_TRUE(jf.start().ok());
    // Checked without waiting, since with a torn tail the fold must be over when start() returns.
    // The whole journal is folded in the background and needs the loop below.
    if (torn) {
      EXPECT_EQ(support::readFile(path), R"({"b":2})");
      EXPECT_EQ(std::filesystem::file_size(path + ".diario"), 0u);
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!torn && jf.folds() == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(support::readFile(path), R"({"b":2})");
    EXPECT_EQ(std::filesystem::file_size(path + ".diario"), 0u);
    // Records of 100 bytes: the tenth passes the bound and the file of record follows.
    const uint64_t before = jf.folds();
    const std::string big = "\"" + std::string(80, 'x') + "\"";
    // The twelve values alone come to 12 x 82 = 984 bytes; keys and frame headers carry the total
    // past 1000. With both times at an hour, nothing but the size starts this fold.
    for (int i = 0; i < 12; ++i) ASSERT_TRUE(jf.wait(jf.put("c" + std::to_string(i), text(big))).ok());
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (jf.folds() == before && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_GT(jf.folds(), before);
    // Below the bound but not necessarily empty, since changes made after the fold's snapshot stay
    // in the journal.
    EXPECT_LT(std::filesystem::file_size(path + ".diario"), 1000u);
    // b and the twelve new keys c0 to c11.
    EXPECT_EQ(load(path).size(), 13u);
  }
}

// Changes appended to a journal left from the last run, before or while it is folded, are kept:
// read back without a clean stop (as after a crash), then after one.
TEST(JournaledFile, ChangesAppendedToALeftJournalAreKept) {
  support::TempDir dir;
  const std::string path = dir.file("d.json");
  base::saveFile(path, R"({"a":1})");
  base::saveFile(path + ".diario", frames({R"({"k":"b","v":2})"}));
  std::map<std::string, std::string> loaded = load(path);
  journaledFile::Entities entities;
  for (auto& [k, v] : loaded) entities[k] = text(v);
  journaledFile::options o;
  o.foldDelay = std::chrono::hours(1);
  o.maxStale = std::chrono::hours(1);
  auto jf = std::make_unique<journaledFile>(path, store::assembleObject, std::move(entities), o);
  ASSERT_TRUE(jf->start().ok());
  ASSERT_TRUE(jf->wait(jf->put("c", text("3"))).ok());
  // Removes an entity that is still in the old file of record. If the fold lost this record, "a"
  // would come back on the next load.
  ASSERT_TRUE(jf->wait(jf->put("a", nullptr)).ok());
  // Appended before or after the start fold cut the journal, the changes are all there once it ends.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (jf->folds() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Exactly one: the fold of the left journal. With both times at an hour and so few bytes, no
  // other is due.
  ASSERT_EQ(jf->folds(), 1u);
  std::map<std::string, std::string> want{{"b", "2"}, {"c", "3"}};
  // Read while the object is still open, from whatever the two files hold between them. The same
  // check after close() finds everything in the file of record, with the journal gone.
  EXPECT_EQ(load(path), want);
  ASSERT_TRUE(jf->close().ok());
  EXPECT_EQ(load(path), want);
  EXPECT_FALSE(exists(path + ".diario"));
}

}  // namespace
