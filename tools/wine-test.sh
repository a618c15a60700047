#!/usr/bin/env bash
# Runs a test program under wine (tools/wine-run.sh) for ctest, its output going through a file
# shown when it ends. Wine's own services, when a test program happens to start them, inherit its
# output: through a pipe, ctest would wait for them long after the program has ended.
set -u
out="$(mktemp)"
trap 'rm -f "$out"' EXIT
"$(dirname "$0")/wine-run.sh" "$@" >"$out" 2>&1
status=$?
cat "$out"
exit $status
