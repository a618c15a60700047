// tools/release writes the feed that the updater reads: served as files on loopback, its
// manifest passes every check and its download verifies.
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "desktop/update/update.h"
#include "tests/support/http_stub.h"
#include "tests/support/temp_dir.h"

namespace desktop {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) { return support::readFile(p.string()); }

class ReleaseTool : public ::testing::Test {
 protected:
  void SetUp() override {
    installer_ = root_ / "Tarvelo_Instalador.exe";
    std::string bytes(200000, '\0');
    // Varied bytes (0, 16, 32, 49, ...) make a lost or shifted piece show up in the comparisons,
    // which a uniform file would hide.
    for (size_t i = 0; i < bytes.size(); i++) bytes[i] = char((i * 131) >> 3);
    std::ofstream(installer_, std::ios::binary) << bytes;
  }
  int release(const std::string& feed, const std::string& version) {
    // The version goes to the shell unquoted, so it must be a plain word. The result is the raw
    // std::system status, good only for comparing with 0.
    std::string cmd = "bash '" TARVELO_SOURCE_DIR "/tools/release' '" + installer_.string() + "' '" + feed + "' " +
                      version + " >/dev/null 2>&1";
    return std::system(cmd.c_str());
  }

  support::TempDir tmp_{"tarvelo-release"};
  // root_ is initialised from tmp_, so tmp_ has to be declared before it.
  fs::path root_ = tmp_.path(), installer_;
};

TEST_F(ReleaseTool, FeedIsAcceptedAndVerifiedByTheUpdater) {
  fs::path feedDir = root_ / "feed";
  ASSERT_EQ(release(feedDir.string(), "0.6.25"), 0);
  EXPECT_EQ(slurp(feedDir / "release.json"), "{\"version\":\"0.6.25\",\"windows\":\"/download/windows\"}\n");
  EXPECT_EQ(slurp(feedDir / "download" / "windows"), slurp(installer_));

  support::HttpStub feed;
  // The routes serve the very files the tool wrote, so a format change on either side alone fails
  // here.
  feed.route("/update/windows.json", {.body = slurp(feedDir / "update" / "windows.json")});
  feed.route("/download/windows", {.body = slurp(feedDir / "download" / "windows")});
  std::vector<std::string> notices;
  std::string path;
  auto st = stageDesktopUpdate(base::Context::background(), feed.base(), "0.6.24", (root_ / "updates").string(),
                               [&](const std::string& v) { notices.push_back(v); }, path);
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(notices, std::vector<std::string>{"0.6.25"});
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(fs::path(path).filename(), "Tarvelo_Instalador_0.6.25.exe");
  EXPECT_EQ(slurp(path), slurp(installer_));

  // Published again with the running version: no update.
  ASSERT_EQ(release(feedDir.string(), "0.6.24"), 0);
  // The stub holds the text read earlier, so the rewritten manifest must be routed again.
  feed.route("/update/windows.json", {.body = slurp(feedDir / "update" / "windows.json")});
  st = stageDesktopUpdate(base::Context::background(), feed.base(), "0.6.24", (root_ / "updates").string(), nullptr, path);
  ASSERT_TRUE(st.ok()) << st.message();
  // path still held the first download before this call, so an empty value shows that the updater
  // cleared it.
  EXPECT_EQ(path, "");
}

TEST_F(ReleaseTool, RefusesWhatTheUpdaterWouldRefuse) {
  fs::path feedDir = root_ / "feed";
  // In turn: a leading zero, two parts, a part one above the 16-bit maximum of 65535, four parts,
  // and a letter prefix.
  for (const char* version : {"0.06.25", "1.2", "1.2.65536", "1.2.3.4", "v1.2.3"}) {
    EXPECT_NE(release(feedDir.string(), version), 0) << version;
  }
  // Empties the installer but keeps the file. The version below is one the tool accepts in the
  // other test, so only the empty file can explain the refusal.
  std::ofstream(installer_, std::ios::binary | std::ios::trunc).flush();
  EXPECT_NE(release(feedDir.string(), "0.6.25"), 0) << "empty installer";
  // feedDir is shared by all the attempts above, so this shows that none of them left a manifest
  // behind.
  EXPECT_FALSE(fs::exists(feedDir / "update" / "windows.json"));
}

}  // namespace
}  // namespace desktop
