// The executable finds the window module beside itself or in the installed library folder,
// and ends with one dated line naming what to install when the module cannot be loaded.
#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "tests/support/child.h"
#include "tests/support/temp_dir.h"

namespace {

using support::Child;
using support::TempDir;

// The message of `err` when it is exactly one dated line, else empty.
std::string fatalMessage(const std::string& err) {
  static const std::regex dated(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ([^\n]*)\n)");
  std::smatch m;
  return std::regex_match(err, m, dated) ? std::string(m[1]) : "";
}

// A copy of the executable at <dir>/bin/tarvelo, as an installation lays it out.
std::string installedCopy(const TempDir& dir) {
  std::filesystem::create_directories(dir.file("bin"));
  std::filesystem::copy_file(TARVELO_BINARY, dir.file("bin/tarvelo"));
  return dir.file("bin/tarvelo");
}

std::map<std::string, std::string> noDisplay(const TempDir& dir) {
  return {{"HOME", dir.file("home")}, {"PATH", "/usr/bin:/bin"}, {"LANG", "C.UTF-8"}};
}

// The window modes: remote (default and --connect) and local.
const std::vector<std::vector<std::string>> kWindowModes = {
    {}, {"--connect=https://tarvelo.example/"}, {"--local", "--listen=127.0.0.1:0"}};

TEST(WindowLayer, MissingModuleEndsEveryWindowModeBeforeAnythingStarts) {
  TempDir dir;
  std::string bin = installedCopy(dir);
  const std::string expected = "janela indisponível: tarvelo-window.so não encontrado (" +
                               dir.file("lib/tarvelo/tarvelo-window.so") +
                               "); instale o pacote tarvelo ou use --no-open";
  for (const auto& args : kWindowModes) {
    Child c(bin, args, noDisplay(dir));
    EXPECT_EQ(c.wait(), 1) << ::testing::PrintToString(args);
    EXPECT_EQ(fatalMessage(c.err()), expected) << c.err();
    EXPECT_EQ(c.out(), "");  // --local: no listener, no address line
  }
  EXPECT_FALSE(std::filesystem::exists(dir.file("home/.config")));

  // The headless modes do not look for it.
  Child server(bin, {"--no-open", "--listen=127.0.0.1:0"}, noDisplay(dir));
  EXPECT_EQ(server.firstLine().rfind("Tarvelo: http://127.0.0.1:", 0), 0u) << server.err();
}

TEST(WindowLayer, ModuleThatWillNotLoadIsNamed) {
  TempDir dir;
  std::string bin = installedCopy(dir);
  std::string module = dir.write("lib/tarvelo/tarvelo-window.so", "not a shared object");
  Child c(bin, {"--connect=https://tarvelo.example/"}, noDisplay(dir));
  EXPECT_EQ(c.wait(), 1);
  std::string message = fatalMessage(c.err());
  EXPECT_EQ(message.rfind("janela indisponível: " + module + " não carrega (", 0), 0u) << c.err();
  EXPECT_NE(message.find("); reinstale o pacote tarvelo ou use --no-open"), std::string::npos) << message;
}

TEST(WindowLayer, InstalledModuleIsLoadedAndOpensTheWindow) {
  // The real module in <prefix>/lib/tarvelo: without a display it gets as far as the window
  // toolkit, which reports that it cannot start.
  TempDir dir;
  std::string bin = installedCopy(dir);
  std::filesystem::create_directories(dir.file("lib/tarvelo"));
  std::filesystem::copy_file(TARVELO_WINDOW_MODULE, dir.file("lib/tarvelo/tarvelo-window.so"));
  for (const auto& args : kWindowModes) {
    Child c(bin, args, noDisplay(dir));
    EXPECT_EQ(c.wait(), 1) << ::testing::PrintToString(args);
    EXPECT_EQ(fatalMessage(c.err()), "Não foi possível inicializar a janela do Tarvelo") << c.err();
  }
}

}  // namespace
