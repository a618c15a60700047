#include "server/startup/options.h"

#include <sstream>

#include <gtest/gtest.h>

namespace startup {
namespace {

struct Case {
  std::vector<std::string> args;
  ParseResult result;
  Options want;  // compared only when result is ok
};

Options with(void (*edit)(Options&)) {
  Options o;
  edit(o);
  return o;
}

TEST(ParseOptions, AcceptedForms) {
  const Case cases[] = {
      {{}, ParseResult::ok, Options{}},
      {{"--listen=0.0.0.0:9000"}, ParseResult::ok, with([](Options& o) { o.listen = "0.0.0.0:9000"; })},
      {{"-listen", "0.0.0.0:9000"}, ParseResult::ok, with([](Options& o) { o.listen = "0.0.0.0:9000"; })},
      {{"--data", "-odd-name.json"}, ParseResult::ok, with([](Options& o) { o.data = "-odd-name.json"; })},
      {{"--data="}, ParseResult::ok, Options{}},
      {{"--rtc=a.json", "--rtc=b.json"}, ParseResult::ok, with([](Options& o) { o.rtc = "b.json"; })},
      {{"--connect=https://x/"}, ParseResult::ok, with([](Options& o) { o.connect = "https://x/"; })},
      {{"--stdio", "-local", "--no-open", "--skip-update-once"}, ParseResult::ok, with([](Options& o) {
         o.stdio = o.local = o.noOpen = o.skipUpdateOnce = true;
       })},
      {{"--no-open=true", "--local=1", "--stdio=T"}, ParseResult::ok,
       with([](Options& o) { o.noOpen = o.local = o.stdio = true; })},
      {{"--no-open", "--no-open=false"}, ParseResult::ok, Options{}},
      // A boolean never takes the next argument: "false" is the first non-option, so
      // parsing stops there and the rest is ignored.
      {{"--no-open", "false", "--bogus"}, ParseResult::ok, with([](Options& o) { o.noOpen = true; })},
      {{"--local", "--", "--bogus"}, ParseResult::ok, with([](Options& o) { o.local = true; })},
      {{"servidor", "--bogus"}, ParseResult::ok, Options{}},
      {{"-", "--bogus"}, ParseResult::ok, Options{}},
      {{"-h"}, ParseResult::help, {}},
      {{"--turn-urls", "turn:a,turn:b", "--turn-secret-file=/s", "--metrics=127.0.0.1:9744", "--metrics-public"},
       ParseResult::ok, with([](Options& o) {
         o.turnURLs = "turn:a,turn:b";
         o.turnSecretFile = "/s";
         o.metrics = "127.0.0.1:9744";
         o.metricsPublic = true;
       })},
      {{"--help"}, ParseResult::help, {}},
      {{"--local", "-help"}, ParseResult::help, {}},
  };
  for (const Case& c : cases) {
    Options got;
    std::string error;
    std::string label = ::testing::PrintToString(c.args);
    ASSERT_EQ(parseOptions(c.args, got, error), c.result) << label << " " << error;
    if (c.result != ParseResult::ok) continue;
    EXPECT_EQ(got.listen, c.want.listen) << label;
    EXPECT_EQ(got.data, c.want.data) << label;
    EXPECT_EQ(got.rtc, c.want.rtc) << label;
    EXPECT_EQ(got.connect, c.want.connect) << label;
    EXPECT_EQ(got.stdio, c.want.stdio) << label;
    EXPECT_EQ(got.local, c.want.local) << label;
    EXPECT_EQ(got.noOpen, c.want.noOpen) << label;
    EXPECT_EQ(got.skipUpdateOnce, c.want.skipUpdateOnce) << label;
    EXPECT_EQ(got.turnURLs, c.want.turnURLs) << label;
    EXPECT_EQ(got.turnSecretFile, c.want.turnSecretFile) << label;
    EXPECT_EQ(got.metrics, c.want.metrics) << label;
    EXPECT_EQ(got.metricsPublic, c.want.metricsPublic) << label;
  }
}

TEST(ParseOptions, RefusedForms) {
  const std::vector<std::vector<std::string>> cases = {
      {"--bogus"},          {"--Listen=x"},     {"---listen=x"}, {"--=x"},
      {"--no-open=maybe"},  {"--stdio=yes"},    {"--local="},    {"--listen"},
      {"--local", "--rtc"}, {"--metrics-public=sim"}, {"--metrics"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    Options got;
    std::string error;
    ParseResult r = parseOptions(cases[i], got, error);
    EXPECT_EQ(r, ParseResult::bad) << ::testing::PrintToString(cases[i]);
    EXPECT_FALSE(error.empty());
  }
}

TEST(UsageText, ListsEveryOptionWithItsHelp) {
  const std::string usage = usageText("tarvelo");
  for (const char* needle :
       {"--listen", "endereço HTTP", "--stdio", "atende o proxy local por entrada e saída padrão", "--data",
        "arquivo de dados", "--rtc", "arquivo JSON com servidores ICE opcionais", "--connect",
        "abre uma instância Tarvelo via HTTPS", "--local", "abre o modo de teste local", "--no-open",
        "não abre a janela automaticamente", "--skip-update-once",
        "abre o app sem verificar atualização nesta execução", "127.0.0.1:8744", "--check-data",
        "informa quantos registros têm e se há danos", "--backup pasta", "mesmo com outra instância servindo"}) {
    EXPECT_NE(usage.find(needle), std::string::npos) << needle;
  }
  EXPECT_EQ(usage.back(), '\n');
}

TEST(ManPage, HoldsEveryOptionOfTheUsageText) {
  // Each option line and help line of --help appears in the manual, escaped for roff.
  auto escaped = [](std::string text) {
    std::string out;
    for (char c : text) out += c == '-' ? std::string("\\-") : std::string(1, c);
    return out;
  };
  const std::string page = manPage("2026-12-15", "0.6.24");
  EXPECT_EQ(page.rfind(".TH TARVELO 1 \"2026-12-15\" \"Tarvelo 0.6.24\"", 0), 0u) << page.substr(0, 80);
  std::istringstream usage(usageText("tarvelo"));
  int options = 0;
  for (std::string line; std::getline(usage, line);) {
    if (line.rfind("  --", 0) == 0) {
      options++;
      std::string name = line.substr(4, line.find(' ', 4) - 4);
      EXPECT_NE(page.find("\\fB\\-\\-" + escaped(name) + "\\fR"), std::string::npos) << name;
    } else if (line.rfind("        ", 0) == 0) {
      EXPECT_NE(page.find(escaped(line.substr(8))), std::string::npos) << line;
    }
  }
  EXPECT_EQ(options, 14);
  // No text line may start with a roff control character.
  std::istringstream lines(page);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] != '.') continue;
    EXPECT_TRUE(line.rfind(".TH ", 0) == 0 || line.rfind(".SH ", 0) == 0 || line == ".TP" || line == ".PP" ||
                line.rfind(".B ", 0) == 0)
        << line;
  }
}

}  // namespace
}  // namespace startup
