#include "base/save.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include "tests/support/system.h"

#include <boost/json/object.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace {

namespace fs = std::filesystem;

class SaveTest : public ::testing::Test {
 protected:
  support::TempDir tmp_{"tarvelo-save"};
  std::string dir_ = tmp_.path();
};

TEST_F(SaveTest, WritesWholeFileWithMode0600) {
  std::string path = dir_ + "/data.json";
  base::json::object o;
  o["b"] = "<x>";
  o["a"] = 1;
  ASSERT_TRUE(base::saveJSON(path, o).ok());
  std::string got;
  ASSERT_TRUE(base::readFile(path, got).ok());
  EXPECT_EQ(got, R"({"b":"\u003cx\u003e","a":1})");
  int mode = support::permissionBits(path);
  if (mode != -1) {  // Windows has no permission bits
    EXPECT_EQ(mode, 0600);
  }
  EXPECT_FALSE(fs::exists(path + ".tmp"));

  // overwrite with shorter content: no leftovers of the old bytes
  ASSERT_TRUE(base::saveFile(path, "x").ok());
  ASSERT_TRUE(base::readFile(path, got).ok());
  EXPECT_EQ(got, "x");
}

// Large files are written in pieces of 1 MB: every size around the piece edges comes back whole.
TEST_F(SaveTest, LargeFilesComeBackByteForByte) {
  const std::string path = dir_ + "/big.json";
  const size_t piece = 1u << 20;
  for (size_t size : {piece - 1, piece, piece + 1, 2 * piece, 3 * piece + 12345}) {
    SCOPED_TRACE(size);
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
    ASSERT_TRUE(base::saveFile(path, bytes).ok());
    std::string got;
    ASSERT_TRUE(base::readFile(path, got).ok());
    EXPECT_TRUE(got == bytes) << "size " << got.size();
  }
}

TEST_F(SaveTest, FailureKeepsOldFile) {
  std::string path = dir_ + "/data.json";
  ASSERT_TRUE(base::saveFile(path, "old").ok());
  fs::create_directory(path + ".tmp");
  base::Status st = base::saveJSON(path, base::json::value("new"));
  EXPECT_FALSE(st.ok());
  EXPECT_FALSE(st.message().empty());
  std::string got;
  ASSERT_TRUE(base::readFile(path, got).ok());
  EXPECT_EQ(got, "old");
  EXPECT_TRUE(fs::is_directory(path + ".tmp"));
}

TEST_F(SaveTest, FailedRenameRemovesTemporary) {
  // renaming a file over a non-empty directory fails after the temporary was written
  std::string path = dir_ + "/target";
  fs::create_directories(path + "/inner");
  EXPECT_FALSE(base::saveFile(path, "data").ok());
  EXPECT_FALSE(fs::exists(path + ".tmp"));
  EXPECT_TRUE(fs::is_directory(path + "/inner"));
}

// A reader elsewhere holds the file open for a moment (on Windows without sharing its
// deletion, which blocks a replace): the save waits it out instead of failing.
TEST_F(SaveTest, ReplacesAFileAnotherReaderHoldsOpenForAMoment) {
  std::string path = dir_ + "/data.json";
  ASSERT_TRUE(base::saveFile(path, "old").ok());
  std::atomic<bool> open{false};
  std::thread reader([&] {
    std::ifstream in(path, std::ios::binary);
    open = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  });
  while (!open) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  base::Status st = base::saveFile(path, "new");
  reader.join();
  ASSERT_TRUE(st.ok()) << st.message();
  std::string got;
  ASSERT_TRUE(base::readFile(path, got).ok());
  EXPECT_EQ(got, "new");
  EXPECT_FALSE(fs::exists(path + ".tmp"));
}

TEST_F(SaveTest, ReadFileReportsMissing) {
  std::string out = "keep";
  bool notFound = false;
  EXPECT_FALSE(base::readFile(dir_ + "/missing", out, &notFound).ok());
  EXPECT_TRUE(notFound);
  EXPECT_EQ(out, "keep");
  EXPECT_FALSE(base::readFile(dir_, out, &notFound).ok());
  EXPECT_FALSE(notFound);
}

}  // namespace
