// --check-data and --backup on data files with journals.
#include <filesystem>

#include <gtest/gtest.h>

#include "base/save.h"
#include "server/startup/data_tools.h"
#include "server/startup/startup.h"
#include "server/store/journal.h"
#include "tests/support/temp_dir.h"

namespace startup {
namespace {

// Frames one payload as a journal record. Since the result is a plain string, tests build a whole
// journal by concatenating calls.
std::string record(const std::string& payload) {
  std::string out;
  store::appendRecord(out, payload);
  return out;
}

class DataTools : public ::testing::Test {
 protected:
  // The journal replays over the file in order: r4 is added, r1 has no "v" and so is deleted, and
  // r2 is replaced. The null r3 is not counted, which leaves r2 and r4, the 2 rooms both tests
  // expect. No .contas file is written, so the tests also cover an absent one.
  void SetUp() override {
    path = dir.file("servidores.json");
    base::saveFile(path, R"({"r1":{"Name":"Um"},"r2":{"Name":"Dois"},"r3":null})");
    base::saveFile(path + ".diario", record(R"({"k":"r4","v":{"Name":"Quatro"}})") + record(R"({"k":"r1"})") +
                                         record(R"({"k":"r2","v":{"Name":"Dois!"}})"));
    base::saveFile(path + ".amizades", "{}");
  }
  support::TempDir dir;
  std::string path;
};

TEST_F(DataTools, CheckReportsCountsAndDamageAndChangesNothing) {
  const std::string journal = support::readFile(path + ".diario");
  // Starts as true so that the expectation below proves checkData clears the flag itself.
  bool damaged = true;
  std::string report = checkData(path, damaged);
  EXPECT_FALSE(damaged) << report;
  EXPECT_NE(report.find("servidores.json: 2 servidores; diário com 3 registros\n"), std::string::npos) << report;
  EXPECT_NE(report.find("servidores.json.contas: ausente\n"), std::string::npos) << report;
  EXPECT_NE(report.find("servidores.json.amizades: 0 amizades; sem diário\n"), std::string::npos) << report;
  EXPECT_EQ(support::readFile(path + ".diario"), journal);

  // A torn last record is reported and would be dropped; the start goes on.
  base::saveFile(path + ".diario", journal.substr(0, journal.size() - 3));
  report = checkData(path, damaged);
  EXPECT_FALSE(damaged) << report;
  EXPECT_NE(report.find("2 registros e um último registro incompleto"), std::string::npos) << report;
  EXPECT_EQ(support::readFile(path + ".diario"), journal.substr(0, journal.size() - 3));

  // Damage before the last record, a room the loader refuses, a data file that is not JSON.
  struct Case {
    const char* name;
    std::string file, log;
    const char* says;
  };
  std::string flipped = journal;
  // Turns the "k" of the first payload into "j", which is still valid JSON, so parsing alone would
  // not notice it. Two records follow, so this cannot pass for a torn tail.
  flipped[store::kRecordHeader + 2] ^= 1;
  // Each case breaks one side only: an empty object under a bad journal, or a bad file under an
  // intact journal.
  std::vector<Case> cases = {
      {"damaged record", R"({})", flipped, "danificado: registro danificado na posição 0"},
      {"room the loader refuses", R"({})", record(R"({"k":"r","v":{"Users":3}})"), "Servidor inválido"},
      {"file not JSON", R"({"r1":)", journal, "não é JSON válido"},
  };
  for (const Case& c : cases) {
    base::saveFile(path, c.file);
    base::saveFile(path + ".diario", c.log);
    report = checkData(path, damaged);
    EXPECT_TRUE(damaged) << c.name << "\n" << report;
    EXPECT_NE(report.find(c.says), std::string::npos) << c.name << "\n" << report;
    EXPECT_NE(report.find("Dados danificados"), std::string::npos) << c.name;
  }
}

TEST_F(DataTools, BackupCopiesEachFileWithItsJournal) {
  const std::string journal = support::readFile(path + ".diario");
  base::saveFile(path + ".diario", journal + "TVGR\x05");  // a batch being written
  const std::string target = dir.file("copia/dentro");
  std::string report;
  ASSERT_TRUE(backupData(path, target, report).ok()) << report;
  EXPECT_EQ(support::readFile(target + "/servidores.json"), support::readFile(path));
  // Compared with the journal saved before the five stray bytes were appended: the copy must end
  // at the last whole record.
  EXPECT_EQ(support::readFile(target + "/servidores.json.diario"), journal);
  EXPECT_EQ(support::readFile(target + "/servidores.json.amizades"), "{}");
  EXPECT_FALSE(std::filesystem::exists(target + "/servidores.json.contas"));
  rooms::Rooms original, copied;
  ASSERT_TRUE(loadRooms(path, original).ok());
  ASSERT_TRUE(loadRooms(target + "/servidores.json", copied).ok());
  EXPECT_EQ(rooms::encodeRooms(copied), rooms::encodeRooms(original));
  // Equal encodings alone would also hold if both loads came back empty, so the count confirms
  // that the journal was replayed.
  EXPECT_EQ(copied.size(), 2u);
}

}  // namespace
}  // namespace startup
