#!/usr/bin/env bash
# The whole test suite: set-up, build, the Debian packages (tools/check-packages), unit and
# integration tests (ctest), browser tests (node --test).
set -uo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh || exit 1
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null || exit 1
cmake --build build || exit 1

status=0

# Every fuzz target for a short while from its seeds (tools/fuzz.sh runs them longer).
bash tools/fuzz.sh "${FUZZ_SECONDS:-10}" || status=1

# The Debian packages: lintian, contents, the extracted server headless, the unit.
bash tools/check-packages build || status=1

# Desktop tests need a display; give the whole run a virtual one when none is set.
if [ -z "${DISPLAY:-}" ] && command -v xvfb-run >/dev/null; then
  XVFB=(xvfb-run -a -s "-screen 0 1920x1080x24")
else
  XVFB=()
fi
# In CI the window and capture tests must run: no X server is a failure, not a skip.
if [ "${CI:-}" = "true" ] && ! command -v Xvfb >/dev/null && [ -z "${DISPLAY:-}" ]; then
  echo "CI: no Xvfb and no DISPLAY; the window and capture tests cannot run" >&2
  status=1
fi
"${XVFB[@]}" ctest --test-dir build --output-on-failure -j2 --timeout 600 -LE xserver || status=1
# Tests that wait on a real X server (label xserver) get one visible retry of what failed.
if ! "${XVFB[@]}" ctest --test-dir build --output-on-failure -j2 --timeout 600 -L xserver; then
  echo "RETRY: X-server tests failed; running the failed ones once more:" >&2
  sed 's/^[0-9]*:/  /' build/Testing/Temporary/LastTestsFailed.log >&2
  "${XVFB[@]}" ctest --test-dir build --output-on-failure -j2 --timeout 600 -L xserver --rerun-failed || status=1
fi

# Windows: the same executable cross-built with MinGW-w64, its test programs and a black-box
# comparison with the Linux build run under wine (a private prefix in build-win/).
win_start=$SECONDS
if cmake -S . -B build-win -G Ninja -DCMAKE_BUILD_TYPE=Release \
     -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
     -DTARVELO_LINUX_BINARY="$PWD/build/tarvelo" >/dev/null &&
   cmake --build build-win --target tarvelo wine_tests; then
  export WINEPREFIX="$PWD/build-win/wineprefix"
  tools/wine-run.sh cmd /c exit >/dev/null 2>&1   # creates the prefix once
  /usr/lib/wine/wineserver -p 300                 # one server for the whole run
  ctest --test-dir build-win --output-on-failure -j2 --timeout 900 || status=1
  /usr/lib/wine/wineserver -k 2>/dev/null         # only this prefix's server
  unset WINEPREFIX
else
  status=1
fi
echo "Windows stage: $((SECONDS - win_start)) s"

if compgen -G "tests/e2e/*.test.mjs" >/dev/null || compgen -G "web/**/*.test.mjs" >/dev/null; then
  TARVELO_BINARY="$PWD/build/tarvelo" "${XVFB[@]}" node --test --test-concurrency=1 tests/e2e/ || status=1
fi
exit $status
