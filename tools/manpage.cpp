// Writes tarvelo's manual page (roff) to standard output, from the option table of --help.
//   tarvelo_manpage YYYY-MM-DD > tarvelo.1
#include <cstdio>
#include <string>

#include "server/startup/options.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("uso: tarvelo_manpage AAAA-MM-DD\n", stderr);
    return 2;
  }
  std::string page = startup::manPage(argv[1], TARVELO_RELEASE_VERSION);
  return std::fwrite(page.data(), 1, page.size(), stdout) == page.size() ? 0 : 1;
}
