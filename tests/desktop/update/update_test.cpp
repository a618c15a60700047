/*
 * Exercises the desktop self-update from version text to a started installer, with an HTTP stub
 * playing the release feed. A StageTest case first routes a manifest at /update/windows.json and a
 * body at /download/windows, then stage() runs stageDesktopUpdate as version 0.6.24 and reports
 * through a status, an output path and the versions list. The case compares these with what is
 * left under Tarvelo/Updates in a temporary folder. The other tests cover version comparison, the
 * choice of folder, the removal of old folders, the two-entry queue and the launcher, for which a
 * shell script takes the installer's place.
 */
#include "desktop/update/update.h"

#include <openssl/sha.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <sstream>

#include <gtest/gtest.h>

#include "desktop/update/release.h"
#include "tests/support/http_stub.h"
#include "tests/support/temp_dir.h"

namespace desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using answer = support::StubReply;
using feedServer = support::HttpStub;
using tempDir = support::TempDir;

// Writes each digest byte as two lower-case digits, high half first, so 0x0a becomes 0a and the
// result has 64 characters. Tests build bad digests by adding or dropping one.
std::string sha256Hex(std::string_view d) {
  unsigned char out[32];
  SHA256(reinterpret_cast<const unsigned char*>(d.data()), d.size(), out);
  static const char* digits = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : out) {
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  return hex;
}

// The values are pasted in unescaped, so version and sha must hold no quotes or backslashes. The
// size goes in as a bare number, which lets callers write 0 or a negative one.
std::string manifestFor(const std::string& version, const std::string& sha, int64_t size) {
  return R"({"version":")" + version + R"(","sha256":")" + sha + R"(","size":)" + std::to_string(size) + "}";
}

// Matches on the name alone, files included, in whatever order the directory gives. Callers
// therefore index the result only after asserting that it has one entry.
std::vector<std::string> releaseFolders(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // With the error code a missing folder gives an empty range instead of an exception, so the
  // tests may ask even when staging made no folder.
  for (auto& e : fs::directory_iterator(dir, ec))
    if (e.path().filename().string().starts_with("release-")) out.push_back(e.path().string());
  return out;
}

// A missing file reads as an empty string, so the comparison with the expected content fails
// instead of the helper throwing.
std::string readAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Each part is plain decimal from 0 to 65535: 65535 passes and 65536 fails, 0 passes and 01 fails
// for its leading zero. Signs, exponents, spaces, empty parts and a fourth part are refused as
// well.
TEST(ReleaseVersion, ParsesOnlyCanonicalTriples) {
  struct row {
    const char* text;
    bool valid;
    int major, minor, patch;
  } rows[] = {
      {"0.6.24", true, 0, 6, 24},   {"65535.0.65535", true, 65535, 0, 65535},
      {"0.0.0", true, 0, 0, 0},     {"65536.0.0", false},
      {"01.2.3", false},            {"1.2", false},
      {"1.2.3.4", false},           {"", false},
      {"+1.2.3", false},            {"-0.1.2", false},
      {"1e3.0.0", false},           {"1..3", false},
      {"1.2.3 ", false},            {"0.06.30", false},
      {"1.2.", false},              {"999999.1.1", false},
  };
  for (const auto& r : rows) {
    auto v = releaseVersion(r.text);
    EXPECT_EQ(v.valid, r.valid) << r.text;
    // Nothing is demanded of the three numbers after a failed parse, so the invalid rows leave
    // them out.
    if (r.valid) {
      EXPECT_EQ(v.major, r.major) << r.text;
      EXPECT_EQ(v.minor, r.minor) << r.text;
      EXPECT_EQ(v.patch, r.patch) << r.text;
    }
  }
}

// 0.6.3 against 0.6.24 is the case a text comparison gets wrong: the character 3 sorts after 2,
// yet 3 is less than 24. Text that does not parse answers false on either side, so it cannot start
// an update.
TEST(ReleaseVersion, NewerComparesNumerically) {
  struct row {
    const char* candidate;
    const char* current;
    bool newer;
  } rows[] = {
      {"0.6.25", "0.6.24", true},  {"0.7.0", "0.6.24", true},   {"1.0.0", "0.6.24", true},
      {"0.6.3", "0.6.24", false},  {"0.6.24", "0.6.24", false}, {"0.5.99", "0.6.24", false},
      {"0.06.30", "0.6.24", false}, {"0.6.25", "bad", false},   {"", "0.6.24", false},
  };
  for (const auto& r : rows) EXPECT_EQ(isNewerRelease(r.candidate, r.current), r.newer) << r.candidate;
}

// One environment that passes is copied and a single field changed per copy, so an empty answer
// can be put down to that field.
TEST(DesktopUpdateDir, RunsOnlyForTheInstalledProgramOnTheDefaultInstance) {
  updateEnvironment good;
  good.publicInstance = "https://example.test/";
  good.releaseVersion = "0.6.24";
  good.localAppData = "/home/ana/AppData/Local";
  good.executablePath = "/home/ana/AppData/Local/Programs/Tarvelo/Tarvelo.exe";
  EXPECT_EQ(desktopUpdateDir("https://example.test/", good), "/home/ana/AppData/Local/Tarvelo/Updates");

  // Letter case in the executable path is ignored, but the folder returned keeps the spelling of
  // localAppData and not that of the executable path.
  auto upper = good;
  upper.executablePath = "/HOME/ANA/appdata/local/programs/tarvelo/TARVELO.EXE";
  EXPECT_EQ(desktopUpdateDir("https://example.test/", upper), "/home/ana/AppData/Local/Tarvelo/Updates");

  auto skip = good;
  skip.skipUpdateOnce = true;
  auto badVersion = good;
  badVersion.releaseVersion = "0.6";
  auto noLocal = good;
  noLocal.localAppData = "";
  auto otherExe = good;
  otherExe.executablePath = "/usr/bin/tarvelo";
  auto noExe = good;
  noExe.executablePath = "";
  for (const auto* env : {&skip, &badVersion, &noLocal, &otherExe, &noExe})
    EXPECT_EQ(desktopUpdateDir("https://example.test/", *env), "");
  // The instance must equal publicInstance to the character: the same address without its final
  // slash already gets no folder.
  EXPECT_EQ(desktopUpdateDir("https://example.test", good), "");
  EXPECT_EQ(desktopUpdateDir("https://other.test/", good), "");
  EXPECT_EQ(desktopUpdateDir("http://127.0.0.1:8744", good), "");
}

// current() picks up the flag at each call. The test sets it back to false because the flag
// outlives the test and would still be set for whatever runs next in this process.
TEST(DesktopUpdateDir, SkipFlagIsProcessWide) {
  setSkipUpdateOnce(true);
  EXPECT_TRUE(updateEnvironment::current().skipUpdateOnce);
  setSkipUpdateOnce(false);
  EXPECT_FALSE(updateEnvironment::current().skipUpdateOnce);
}

// googletest builds a new fixture for each test, so routes, recorded requests and saved folders do
// not carry over between tests. Within one test they do, and several tests rely on a route set
// earlier.
class StageTest : public ::testing::Test {
 protected:
  // The value is cut to one byte, so the content runs 3, 10, 17 and repeats after 256 bytes. The
  // length must stay above the offsets used by the tests: 1000 for the stalls, 5000 for the
  // changed byte and the cut.
  void SetUp() override { installer = std::string(100000, '\0'); for (size_t i = 0; i < installer.size(); i++) installer[i] = char(i * 7 + 3); }

  // Clears versions first, so afterwards the list holds just what this run announced. Neither
  // Tarvelo nor Updates exists unless the test made it, which leaves creating them to the code
  // under test.
  base::Status stage(std::string& path, updateLimits limits = {}) {
    versions.clear();
    return stageDesktopUpdate(base::Context::background(), feed.base(), "0.6.24", dir.path() + "/Tarvelo/Updates",
                              [&](const std::string& v) { versions.push_back(v); }, path, limits);
  }
  // The manifest describes the fixture's installer whatever body is passed. A different or empty
  // body is thus a bad download, unless the test routes /download/windows again afterwards.
  void serveRelease(const std::string& version, const std::string& body) {
    feed.route("/update/windows.json", {.body = manifestFor(version, sha256Hex(installer), int64_t(installer.size()))});
    feed.route("/download/windows", {.body = body});
  }

  feedServer feed;
  tempDir dir;
  std::string installer;
  // Filled by the callback in stage(). A version is announced before its download is judged, so an
  // entry here does not mean that staging succeeded.
  std::vector<std::string> versions;
};

TEST_F(StageTest, GoodReleaseIsSavedAndVerified) {
  serveRelease("0.6.25", installer);
  std::string path;
  auto st = stage(path);
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(versions, std::vector<std::string>{"0.6.25"});
  auto folders = releaseFolders(dir.path() + "/Tarvelo/Updates");
  ASSERT_EQ(folders.size(), 1u);
  // The rest of the folder's name is not known beforehand, so the path is checked against the
  // folder found on disk.
  EXPECT_EQ(path, folders[0] + "/Tarvelo_Instalador_0.6.25.exe");
  EXPECT_EQ(readAll(path), installer);
  struct stat st1;
  ASSERT_EQ(::stat(path.c_str(), &st1), 0);
  // The mask drops the file type bits and keeps the nine permission bits: 0600 and 0700 give
  // access to the owner alone.
  EXPECT_EQ(st1.st_mode & 0777, 0600u);
  for (const char* folder : {"/Tarvelo", "/Tarvelo/Updates"}) {
    ASSERT_EQ(::stat((dir.path() + folder).c_str(), &st1), 0);
    EXPECT_EQ(st1.st_mode & 0777, 0700u) << folder;
  }

  // The manifest is asked for first and the installer second. The identity value asks for a body
  // without compression, and no-cache asks caches on the way to check with the origin server.
  auto reqs = feed.requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.header("Accept-Encoding"), "identity") << r.head;
    EXPECT_EQ(r.header("Cache-Control"), "no-cache") << r.head;
  }
  EXPECT_EQ(reqs[0].target, "/update/windows.json");
  EXPECT_EQ(reqs[1].target, "/download/windows");
}

TEST_F(StageTest, SameOrOlderOrNonCanonicalVersionIsNoUpdate) {
  for (const char* v : {"0.6.24", "0.6.3", "0.06.30"}) {
    serveRelease(v, installer);
    // Starts with old text to show that a run without an update empties the path too, although its
    // status is OK.
    std::string path = "stale";
    auto st = stage(path);
    EXPECT_TRUE(st.ok()) << v << ": " << st.message();
    EXPECT_EQ(path, "") << v;
    EXPECT_TRUE(versions.empty()) << v;
  }
  EXPECT_EQ(feed.requests().size(), 3u);  // no download asked
  EXPECT_FALSE(fs::exists(dir.path() + "/Tarvelo/Updates"));
}

TEST_F(StageTest, ManifestSizeLimit) {
  // A valid manifest (same version: no update) padded with white space to the byte.
  std::string small = manifestFor("0.6.24", sha256Hex(installer), 5);
  // White space after the object is legal JSON, so the padding changes only the length: 4096 bytes
  // are still accepted and 4097 are not.
  std::string at = small + std::string(kManifestLimit - small.size(), ' ');
  std::string over = at + " ";
  ASSERT_EQ(at.size(), 4096u);
  std::string path;
  feed.route("/update/windows.json", {.body = at});
  EXPECT_TRUE(stage(path).ok());
  feed.route("/update/windows.json", {.body = over});
  EXPECT_EQ(stage(path).message(), "manifesto de atualização inválido");
  // Text that is not JSON, an array, a number as version, a string as size and an empty body all
  // end in the same message.
  for (const char* bad : {"not json", "[1,2]", R"({"version":1})", R"({"size":"12"})", ""}) {
    feed.route("/update/windows.json", {.body = bad});
    EXPECT_EQ(stage(path).message(), "manifesto de atualização inválido") << bad;
  }
}

TEST_F(StageTest, ManifestKeysIgnoreLetterCase) {
  feed.route("/update/windows.json",
             {.body = R"({"VERSION":"0.6.25","Sha256":")" + sha256Hex(installer) + R"(","SIZE":)" +
                      std::to_string(installer.size()) + R"(,"notes":"x"})"});
  feed.route("/download/windows", {.body = installer});
  std::string path;
  EXPECT_TRUE(stage(path).ok());
  // An OK status also stands for no update, so only the path shows that the version was read from
  // its upper-case key.
  EXPECT_NE(path, "");
}

TEST_F(StageTest, IntegrityFieldsAreChecked) {
  std::string sha = sha256Hex(installer);
  struct row {
    std::string sha;
    int64_t size;
  } rows[] = {{sha, 0}, {sha, kInstallerLimit + 1}, {sha, -1}, {sha.substr(1), 100000}, {sha + "0", 100000}, {"zz" + sha.substr(2), 100000}};
  // Sizes of 0, -1 and one above the limit are refused, and so are digests of 63 or 65 characters
  // or with letters outside the hex digits. This happens before the version is announced, hence
  // the empty list.
  for (const auto& r : rows) {
    feed.route("/update/windows.json", {.body = manifestFor("0.6.25", r.sha, r.size)});
    std::string path;
    EXPECT_EQ(stage(path).message(), "integridade da atualização indisponível") << r.sha << " " << r.size;
    EXPECT_TRUE(versions.empty());
  }
  // Upper-case digits and the largest size are fine as far as the manifest goes.
  std::string upper = sha;
  // Only the letters a to f change. Staging still succeeds, so the digest is compared without
  // regard to letter case.
  for (auto& c : upper) c = char(toupper(c));
  feed.route("/update/windows.json", {.body = manifestFor("0.6.25", upper, int64_t(installer.size()))});
  feed.route("/download/windows", {.body = installer});
  std::string path;
  EXPECT_TRUE(stage(path).ok());
}

TEST_F(StageTest, WrongDownloadsLeaveNoFolder) {
  std::string changed = installer;
  // Flipping one bit keeps the length at 100000, so only the digest can tell this body from the
  // right one.
  changed[5000] ^= 1;
  struct row {
    const char* name;
    answer download;
  } rows[] = {
      {"short", {.body = installer.substr(0, installer.size() - 1)}},
      {"long", {.body = installer + "x"}},
      {"changed", {.body = changed}},
      {"cut off", {.body = installer.substr(0, 5000), .declaredLength = installer.size()}},
  };
  // The short row is a complete reply of 99999 bytes, while the cut off row declares 100000 and
  // carries 5000. Both must end in the same message and leave no folder.
  for (const auto& r : rows) {
    // Called for its manifest; the empty download it routes is replaced on the next line.
    serveRelease("0.6.25", "");
    feed.route("/download/windows", r.download);
    std::string path;
    EXPECT_EQ(stage(path).message(), "instalador incompleto ou diferente do manifesto") << r.name;
    EXPECT_EQ(path, "") << r.name;
    EXPECT_EQ(versions, std::vector<std::string>{"0.6.25"}) << r.name;
    EXPECT_TRUE(releaseFolders(dir.path() + "/Tarvelo/Updates").empty()) << r.name;
  }
}

// The redirect targets hold a well-formed manifest and the right installer, so a client that
// followed them would get usable data. The request list is searched at the end because the message
// alone does not show that neither target was asked for.
TEST_F(StageTest, OnlyStatus200IsAccepted) {
  std::string path;
  feed.route("/update/windows.json", {.status = 302, .extraHeaders = "Location: /elsewhere\r\n"});
  feed.route("/elsewhere", {.body = manifestFor("0.6.25", sha256Hex(installer), int64_t(installer.size()))});
  EXPECT_EQ(stage(path).message(), "arquivo de atualização indisponível");

  serveRelease("0.6.25", installer);
  feed.route("/download/windows", {.status = 301, .extraHeaders = "Location: /real\r\n"});
  feed.route("/real", {.body = installer});
  EXPECT_EQ(stage(path).message(), "arquivo de atualização indisponível");
  EXPECT_TRUE(releaseFolders(dir.path() + "/Tarvelo/Updates").empty());

  // The good manifest routed above still stands, so this 404 concerns the download alone.
  feed.route("/download/windows", {.status = 404});
  EXPECT_EQ(stage(path).message(), "arquivo de atualização indisponível");
  for (const auto& r : feed.requests()) EXPECT_NE(r.path(), "/elsewhere");
  for (const auto& r : feed.requests()) EXPECT_NE(r.path(), "/real");
}

TEST_F(StageTest, TimeLimits) {
  // The limits leave a loaded machine seconds to send the first bytes, which come at once.
  updateLimits quick{.manifest = 3s, .download = 3s};
  std::string path;

  // A download whose body stalls past the limit is incomplete. The stalls and delays are far
  // longer than the limits: without the limits the transfers would finish and succeed.
  serveRelease("0.6.25", "");
  feed.route("/download/windows", {.body = installer, .stallAfter = 1000, .stall = 60s});
  EXPECT_EQ(stage(path, quick).message(), "instalador incompleto ou diferente do manifesto");
  EXPECT_TRUE(releaseFolders(dir.path() + "/Tarvelo/Updates").empty());

  // A manifest body that stalls is unreadable.
  std::string m = manifestFor("0.6.25", sha256Hex(installer), int64_t(installer.size()));
  // The first 10 bytes are the opening brace and the quoted key version, with no value yet, so
  // what has arrived cannot parse.
  feed.route("/update/windows.json", {.body = m, .stallAfter = 10, .stall = 60s});
  EXPECT_EQ(stage(path, quick).message(), "manifesto de atualização inválido");

  // No answer at all within the limit: the transport's own error.
  feed.route("/update/windows.json", {.body = m, .delay = 60s});
  // The transport words this error itself, so the test only rules out the two messages that belong
  // to a bad manifest and a refused status.
  auto st = stage(path, quick);
  EXPECT_FALSE(st.ok());
  EXPECT_NE(st.message(), "manifesto de atualização inválido");
  EXPECT_NE(st.message(), "arquivo de atualização indisponível");
}

TEST_F(StageTest, CancellingTheContextAbortsTheDownload) {
  serveRelease("0.6.25", "");
  // The download stalls for a minute (the default limits allow it): only the cancel ends it.
  feed.route("/download/windows", {.body = installer, .stallAfter = 1000, .stall = 60s});
  auto ctx = base::Context::background();
  // The staging call occupies the test's thread, so the cancel has to come from another. Two
  // recorded requests mean that manifest and download were both asked for. Failing that, the loop
  // gives up after 4000 waits of 5 ms, about 20 seconds, and cancels anyway.
  std::thread canceller([&] {
    // Cancel once the download has started.
    for (int i = 0; i < 4000 && feed.requests().size() < 2; i++) std::this_thread::sleep_for(5ms);
    ctx->cancel();
  });
  std::string path;
  auto begin = std::chrono::steady_clock::now();
  // Called directly because stage() uses a background context of its own. The null callback shows
  // that announcing the version is optional.
  auto st = stageDesktopUpdate(ctx, feed.base(), "0.6.24", dir.path() + "/Tarvelo/Updates", nullptr, path);
  // The join must come before the function can be left: destroying a std::thread that is still
  // joinable terminates the program.
  canceller.join();
  EXPECT_FALSE(st.ok());
  // 50 s lies between the 20 s or so the canceller may take and the 60 s stall, so a run within it
  // was ended by the cancel.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 50s) << "ended by the stall, not the cancel";
  EXPECT_TRUE(releaseFolders(dir.path() + "/Tarvelo/Updates").empty());
}

TEST_F(StageTest, UnwritableUpdateFolderIsAnError) {
  serveRelease("0.6.25", installer);
  fs::create_directories(dir.path() + "/Tarvelo");
  // A plain file under this name keeps the folder from being created, even for a user whom
  // permissions would not stop.
  std::ofstream(dir.path() + "/Tarvelo/Updates") << "a file where the folder should be";
  std::string path;
  auto st = stage(path);
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(path, "");
}

TEST(CleanOldDownloads, RemovesOnlyOldReleaseFolders) {
  tempDir dir;
  auto now = fs::file_time_type::clock::now();
  // The inner file makes the folder non-empty, so removing it has to be recursive. The time is set
  // last because creating an entry inside a folder renews the folder's own time.
  auto make = [&](const std::string& name, std::chrono::hours age, bool folder) {
    auto p = fs::path(dir.path()) / name;
    if (folder) {
      fs::create_directories(p / "inner");
      std::ofstream(p / "inner" / "f") << "x";
    } else {
      std::ofstream(p) << "x";
    }
    fs::last_write_time(p, now - age);
    return p;
  };
  // 25 h and 23 h lie on either side of the age limit. The 48 h file has the prefix but is no
  // folder, and the 48 h folder lacks the prefix, so age alone must not remove them.
  auto old = make("release-old", 25h, true);
  auto young = make("release-young", 23h, true);
  auto file = make("release-file", 48h, false);
  auto other = make("keep-old", 48h, true);
  cleanOldDownloads(dir.path(), now);
  EXPECT_FALSE(fs::exists(old));
  EXPECT_TRUE(fs::exists(young));
  EXPECT_TRUE(fs::exists(file));
  EXPECT_TRUE(fs::exists(other));
  cleanOldDownloads(dir.path() + "/missing", now);  // no folder: nothing happens
}

// Even a check cancelled before it starts owes its reader a state with done set, since a reader
// polling for that state would otherwise not learn that the check is over.
TEST(CheckDesktopUpdate, CancelledCheckEndsWithOneEmptyFinalState) {
  tempDir dir;
  auto ctx = base::Context::background();
  ctx->cancel();
  auto queue = checkDesktopUpdate(ctx, dir.path());
  std::optional<desktopUpdateState> s;
  for (int i = 0; i < 500 && !s; i++) {
    s = queue->tryTake();
    if (!s) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->done);
  EXPECT_EQ(s->path, "");
  EXPECT_FALSE(queue->tryTake());
}

TEST_F(StageTest, CheckFindsAndStagesANewerRelease) {
  serveRelease("0.6.25", installer);
  auto queue = checkDesktopUpdateAt(base::Context::background(), feed.base(), "0.6.24", dir.path() + "/Tarvelo/Updates");
  std::vector<desktopUpdateState> states;
  // empty() is tested first because back() on an empty vector is undefined. The loop ends at the
  // first state with done set, or after 6000 rounds.
  for (int i = 0; i < 6000 && (states.empty() || !states.back().done); i++) {
    if (auto s = queue->tryTake()) states.push_back(*s);
    else std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[0].version, "0.6.25");  // first the version, for the title
  EXPECT_FALSE(states[0].done);
  EXPECT_TRUE(states[1].done);
  auto folders = releaseFolders(dir.path() + "/Tarvelo/Updates");
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(states[1].path, folders[0] + "/Tarvelo_Instalador_0.6.25.exe");
  EXPECT_EQ(readAll(states[1].path), installer);
}

// Two slots are enough for what a check posts, the version and then the final state. A put into a
// full queue returns false at once, and entries come out in the order they went in.
TEST(UpdateQueue, HoldsTwoEntries) {
  updateQueue q;
  EXPECT_TRUE(q.tryPut({"0.6.25", "", false}));
  EXPECT_TRUE(q.tryPut({"", "/x", true}));
  EXPECT_FALSE(q.tryPut({"", "", true}));
  EXPECT_EQ(q.tryTake()->version, "0.6.25");
  EXPECT_EQ(q.tryTake()->path, "/x");
  EXPECT_FALSE(q.tryTake());
}

TEST(LaunchDesktopInstaller, StartsWithSilentFlagAndProcessIdWithoutWaiting) {
  tempDir dir;
  std::string script = dir.path() + "/Tarvelo_Instalador_0.6.25.exe";
  std::string out = dir.path() + "/args";
  std::string go = dir.path() + "/go";
  {
    // The block closes the stream before the launch: the text must be on disk, and Linux can
    // refuse to run a file that is still open for writing.
    std::ofstream f(script);
    // The stand-in installer waits until the test lets it go, so a launcher that waited for
    // it would never return.
    f << "#!/bin/sh\nwhile [ ! -e " << go << " ]; do sleep 0.01; done\nprintf '%s\\n' \"$#\" \"$@\" > " << out
      << ".tmp && mv " << out << ".tmp " << out << "\n";
  }
  fs::permissions(script, fs::perms::owner_all);
  // Run on another thread so that a launcher that waits shows up as a timeout after 20 s.
  auto launched = std::async(std::launch::async, [&] { return launchDesktopInstaller(script); });
  bool returned = launched.wait_for(20s) == std::future_status::ready;
  // The script is let go before the assertion, whatever the outcome. The future from std::async
  // waits in its destructor, so leaving the test with the script still looping would hang it.
  std::ofstream(go) << "";
  ASSERT_TRUE(returned) << "waited for the installer";
  ASSERT_TRUE(launched.get());
  for (int i = 0; i < 2000 && !fs::exists(out); i++) std::this_thread::sleep_for(10ms);
  // The script renames its finished file into place, so the content is complete once the file
  // exists. The first line is the argument count, then one line per argument.
  EXPECT_EQ(readAll(out), "2\n/S\n/KVPID=" + std::to_string(::getpid()) + "\n");
  // Collects children that have ended, so that they do not stay as zombies. WNOHANG makes the loop
  // stop when none is ready or none is left.
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {}
  EXPECT_FALSE(launchDesktopInstaller(dir.path() + "/missing.exe"));
}

}  // namespace
}  // namespace desktop
