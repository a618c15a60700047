// The command line: the input is the argument list, split at zero bytes.
#include "fuzz/fuzz.h"
#include "server/startup/options.h"
#include "server/startup/startup.h"

// Splits the input into at most 64 arguments, parses them and, if that succeeds with a connect
// value, runs checkConnectURL on it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz::text(data, size);
  std::vector<std::string> args;
  size_t start = 0;
  // With <=, "a\0" gives "a" and "", and an empty input gives one empty argument.
  while (start <= in.size() && args.size() < 64) {
    size_t end = in.find('\0', start);
    if (end == std::string_view::npos) end = in.size();
    args.emplace_back(in.substr(start, end - start));
    start = end + 1;
  }
  startup::Options opt;
  std::string error;
  startup::ParseResult r = startup::parseOptions(args, opt, error);
  // An error text comes with a bad result and with no other.
  FUZZ_CHECK((r == startup::ParseResult::bad) == !error.empty());
  if (r == startup::ParseResult::ok && !opt.connect.empty()) {
    std::string url;
    startup::checkConnectURL(opt.connect, url);
  }
  return 0;
}
