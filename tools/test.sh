#!/usr/bin/env bash
# The whole test suite: set-up, build, unit and integration tests (ctest), browser tests (node --test).
set -uo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh || exit 1
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null || exit 1
cmake --build build || exit 1

status=0

# Every fuzz target for a short while from its seeds (tools/fuzz.sh runs them longer).
bash tools/fuzz.sh "${FUZZ_SECONDS:-10}" || status=1

# Desktop tests need a display; give the whole run a virtual one when none is set.
if [ -z "${DISPLAY:-}" ] && command -v xvfb-run >/dev/null; then
  XVFB=(xvfb-run -a -s "-screen 0 1920x1080x24")
else
  XVFB=()
fi
# Window and capture tests wait on a real X server; a run under heavy load gets one retry.
"${XVFB[@]}" ctest --test-dir build --output-on-failure -j2 --timeout 600 --repeat until-pass:2 || status=1

if compgen -G "tests/e2e/*.test.mjs" >/dev/null || compgen -G "web/**/*.test.mjs" >/dev/null; then
  TARVELO_BINARY="$PWD/build/tarvelo" "${XVFB[@]}" node --test --test-concurrency=1 tests/e2e/ || status=1
fi
exit $status
