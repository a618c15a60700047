#pragma once
// The command line: one or two leading dashes, "--name=value" or "--name value" for value
// options, "--name" or "--name=true" for booleans. Parsing stops at "--" or at the first
// argument that is not an option; what follows is ignored.
#include <string>
#include <vector>

namespace startup {

struct Options {
  std::string listen = "127.0.0.1:8744";  // HTTP address
  bool stdio = false;                     // serve the local proxy on standard input/output
  std::string data;                       // rooms file; the other data files sit beside it
  std::string rtc;                        // JSON file with optional ICE servers
  std::string connect;                    // https URL of an instance to open in the window
  bool local = false;                     // local test mode (server plus window)
  bool noOpen = false;                    // do not open the window
  bool skipUpdateOnce = false;            // skip the update check in this run
  std::string turnURLs;                   // TURN URLs (else TARVELO_TURN_URLS)
  std::string turnSecretFile;             // file holding the TURN secret (else TARVELO_TURN_SECRET)
  std::string metrics;                    // address of the metrics listener; empty: none
  bool metricsPublic = false;             // let the metrics listener use a non-loopback address
  bool checkData = false;                 // report on the data files and their journals, then exit
  std::string backup;                     // copy the data files and journals into this folder, then exit
};

enum class ParseResult {
  ok,
  help,  // -h / --help: print usage, exit 0
  bad,   // unknown option or malformed value: print `error` and usage to stderr, exit 2
};

// Parses `args` (program name excluded) into `out`; on `bad`, `error` says why.
ParseResult parseOptions(const std::vector<std::string>& args, Options& out, std::string& error);

// The usage text with every option and its help text (Portuguese), ending in a line feed.
std::string usageText(const std::string& program);

// The manual page (roff, section 1) built from the same option table as the usage text, with
// the environment variables, files and exit statuses. `date` (YYYY-MM-DD) and `version` go into
// the title line.
std::string manPage(const std::string& date, const std::string& version);

}  // namespace startup
