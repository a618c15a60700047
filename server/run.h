#pragma once
// The whole start-up: command line, mode, data files, stores, routes, guard, serving.
#include <string>
#include <vector>

#include "server/http/web_assets.h"

namespace startup {

// Runs the process and gives its exit status: 0 after -h or a closed window, 2 for a bad
// command line, 1 for every fatal failure (reported as one dated line on stderr).
// `web` is the embedded web folder.
int run(const std::string& program, const std::vector<std::string>& args, const http::WebFolder& web);

}  // namespace startup
