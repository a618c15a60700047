#!/usr/bin/env bash
# The whole test suite: set-up, build, the Debian packages (tools/check-packages), unit and
# integration tests (ctest), browser tests (node --test).
set -uo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh || exit 1
# Compiler cache entries keyed by paths inside the checkout, so every clone shares them.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null || exit 1
cmake --build build || exit 1

status=0

# Checked builds, each in its own folder and with only the test programs it runs:
# the base and server tests under AddressSanitizer + UndefinedBehaviorSanitizer, the
# concurrent ones (HTTP server, rooms, accounts) under ThreadSanitizer (-O1, asserts on).
# Reports go to files, so any report fails the run, also a leak reported at exit.
checked() {  # folder sanitizers program...
  local dir="$1" sanitize="$2"
  shift 2
  local labels
  labels="^($(IFS='|'; echo "$*"))\$"
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVELO_SANITIZE="$sanitize" \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" >/dev/null &&
    cmake --build "$dir" --target "$@" || return 1
  rm -f "$dir"/sanitizer-report*
  local log="log_path=$PWD/$dir/sanitizer-report"
  ASAN_OPTIONS="$log:detect_leaks=1" UBSAN_OPTIONS="$log:print_stacktrace=1:halt_on_error=1" \
    TSAN_OPTIONS="$log:second_deadlock_stack=1" \
    ctest --test-dir "$dir" -L "$labels" --output-on-failure -j2 --timeout 900
  local result=$?
  if compgen -G "$dir/sanitizer-report*" >/dev/null; then
    cat "$dir"/sanitizer-report*
    echo "$sanitize: reports above (files $dir/sanitizer-report*)"
    return 1
  fi
  return $result
}
server_tests=(test_base)
for d in tests/server/*/; do
  compgen -G "$d*_test.cpp" >/dev/null && server_tests+=("test_server_$(basename "$d")")
done
checked build-asan address,undefined "${server_tests[@]}" || status=1
checked build-tsan thread test_server_http test_server_rooms test_server_accounts || status=1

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
  /usr/lib/wine/wineserver -w                     # and lets that first server end
  /usr/lib/wine/wineserver -p 300                 # one server for the whole run
  # wine's own services started here, with no output, before the test programs start
  tools/wine-run.sh cmd /c exit >/dev/null 2>&1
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
