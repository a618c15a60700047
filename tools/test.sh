#!/usr/bin/env bash
# The whole test suite: set-up, build, the Debian packages (tools/check-packages), unit and
# integration tests (ctest), browser tests (node --test, in the background from the build on).
# Prints one "stage <name>: N s" line per stage and the total, then repeats the test runners'
# summary lines at the end.
set -uo pipefail
cd "$(dirname "$0")/.."
suite_start=$SECONDS
logs="$PWD/build/suite-logs"
stages=()
stage() {  # stage NAME COMMAND...: runs it, records its seconds, returns its status
  local name=$1 start=$SECONDS
  shift
  "$@"
  local result=$?
  local line="stage $name: $((SECONDS - start)) s"
  echo "$line"
  [ $result -ne 0 ] && line+=" (failed)"
  stages+=("$line")
  return $result
}
# A test runner with its output kept for the summary at the end.
runner() {  # runner LOGNAME COMMAND...
  local log="$logs/$1.log"
  shift
  "$@" 2>&1 | tee "$log"
}

stage setup bash tools/setup.sh || exit 1
# Compiler cache entries keyed by paths inside the checkout, so every clone shares them.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true
main_build() {
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVELO_WERROR=ON >/dev/null &&
    cmake --build build
}
stage build main_build || exit 1
rm -rf "$logs" && mkdir -p "$logs"

status=0

# Desktop and browser tests need a display; give them a virtual one when none is set.
if [ -z "${DISPLAY:-}" ] && command -v xvfb-run >/dev/null; then
  XVFB=(xvfb-run -a -s "-screen 0 1920x1080x24")
else
  XVFB=()
fi

# The browser suite needs only the executable and spends most of its time waiting on pages,
# timers and the network, so it runs in the background from here on, one file at a time, beside
# the CPU-bound stages; its output and stage line come at the end. (Two files at a time put two
# four-tab call meshes on the two cores at once, and one of them missed its minute once.)
browser_pid=
if compgen -G "tests/e2e/*.test.mjs" >/dev/null; then
  (
    start=$(date +%s)
    TARVELO_BINARY="$PWD/build/tarvelo" "${XVFB[@]}" node --test --test-concurrency=1 tests/e2e/ \
      >"$logs/browser.log" 2>&1
    echo "$? $(($(date +%s) - start))" >"$logs/browser.result"
  ) &
  browser_pid=$!
fi

# Checked builds, each in its own folder and with only the test programs it runs:
# the base and server tests under AddressSanitizer + UndefinedBehaviorSanitizer (clang, the
# same folder and flags as the fuzz targets, so one instrumented build serves both; clang also
# checks the lock annotations there, -Wthread-safety -Werror), the
# concurrent ones (HTTP server, rooms, accounts) under ThreadSanitizer (-O1, asserts on).
# Reports go to files, so any report fails the run, also a leak reported at exit.
checked() {  # folder sanitizers target... -- program... (the folder configured already)
  local dir="$1" sanitize="$2"
  shift 2
  local targets=()
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do targets+=("$1"); shift; done
  shift
  local programs=("$@")
  local labels
  labels="^($(IFS='|'; echo "${programs[*]}"))\$"
  cmake --build "$dir" --target "${targets[@]}" "${programs[@]}" || return 1
  rm -f "$dir"/sanitizer-report*
  local log="log_path=$PWD/$dir/sanitizer-report"
  ASAN_OPTIONS="$log:detect_leaks=1" UBSAN_OPTIONS="$log:print_stacktrace=1:halt_on_error=1" \
    TSAN_OPTIONS="$log:second_deadlock_stack=1" \
    runner "$dir" ctest --test-dir "$dir" -L "$labels" --output-on-failure -j2 --timeout 900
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
fuzz_targets=()
for src in tests/fuzz/*_fuzz.cpp; do fuzz_targets+=("fuzz_$(basename "$src" _fuzz.cpp)"); done
asan() {  # in the fuzz targets' own folder, configured by tools/fuzz.sh, which then finds them built
  bash tools/fuzz.sh --configure &&
    checked build-fuzz address,undefined "${fuzz_targets[@]}" -- "${server_tests[@]}"
}
tsan() {
  cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVELO_SANITIZE=thread -DTARVELO_WERROR=ON \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1" >/dev/null &&
    checked build-tsan thread -- test_server_http test_server_rooms test_server_accounts test_server_store
}
stage asan asan || status=1
stage tsan tsan || status=1

# Every fuzz target for a short while from its seeds (tools/fuzz.sh runs them longer).
stage fuzz bash tools/fuzz.sh "${FUZZ_SECONDS:-10}" || status=1

# The Debian packages: lintian, contents, the extracted server headless, the unit.
stage packages bash tools/check-packages build || status=1

# Every bench starts, drives the server briefly and prints its result (no timing targets).
stage bench bash bench/smoke.sh build || status=1

# In CI the window and capture tests must run: no X server is a failure, not a skip.
if [ "${CI:-}" = "true" ] && ! command -v Xvfb >/dev/null && [ -z "${DISPLAY:-}" ]; then
  echo "CI: no Xvfb and no DISPLAY; the window and capture tests cannot run" >&2
  status=1
fi
stage ctest runner ctest "${XVFB[@]}" ctest --test-dir build --output-on-failure -j2 --timeout 600 -LE xserver ||
  status=1
# Tests that wait on a real X server (label xserver) get one visible retry of what failed.
xserver_tests() {
  runner xserver "${XVFB[@]}" ctest --test-dir build --output-on-failure -j2 --timeout 600 -L xserver && return 0
  echo "RETRY: X-server tests failed; running the failed ones once more:" >&2
  sed 's/^[0-9]*:/  /' build/Testing/Temporary/LastTestsFailed.log >&2
  runner xserver-retry "${XVFB[@]}" ctest --test-dir build --output-on-failure -j2 --timeout 600 -L xserver --rerun-failed
}
stage xserver xserver_tests || status=1

# Windows: the same executable cross-built with MinGW-w64, its test programs and a black-box
# comparison with the Linux build run under wine (a private prefix in build-win/).
windows() {
  cmake -S . -B build-win -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARVELO_WERROR=ON \
    -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
    -DTARVELO_LINUX_BINARY="$PWD/build/tarvelo" >/dev/null &&
    cmake --build build-win --target tarvelo wine_tests || return 1
  export WINEPREFIX="$PWD/build-win/wineprefix"
  tools/wine-run.sh cmd /c exit >/dev/null 2>&1   # creates the prefix once
  /usr/lib/wine/wineserver -w                     # and lets that first server end
  /usr/lib/wine/wineserver -p 300                 # one server for the whole run
  # wine's own services started here, with no output, before the test programs start
  tools/wine-run.sh cmd /c exit >/dev/null 2>&1
  runner windows ctest --test-dir build-win --output-on-failure -j2 --timeout 900
  local result=$?
  /usr/lib/wine/wineserver -k 2>/dev/null         # only this prefix's server
  unset WINEPREFIX
  return $result
}
stage windows windows || status=1

if [ -n "$browser_pid" ]; then
  echo "== browser (started after the build) =="
  wait "$browser_pid"
  cat "$logs/browser.log"
  read -r result seconds <"$logs/browser.result" || result=1 seconds=0
  line="stage browser: $seconds s (beside the stages after the build)"
  echo "$line"
  [ "$result" -ne 0 ] && line+=" (failed)" && status=1
  stages+=("$line")
fi

# Calls across NAT: network namespaces with nftables NAT, coturn, and a Chromium in each home
# (root only; tests/nat/). About two minutes.
if compgen -G "tests/nat/*.test.mjs" >/dev/null; then
  TARVELO_BINARY="$PWD/build/tarvelo" stage nat \
    runner nat timeout 600 node --test --test-concurrency=1 tests/nat/ || status=1
fi

echo
echo "== stages =="
printf '%s\n' "${stages[@]}"
echo "total: $((SECONDS - suite_start)) s"
echo "== test runners =="
for name in build-fuzz build-tsan ctest xserver xserver-retry windows browser nat; do
  [ -f "$logs/$name.log" ] || continue
  case $name in
    browser | nat) grep -E '^# (tests|suites|pass|fail|cancelled|skipped|todo|duration_ms) ' "$logs/$name.log" ;;
    *) echo "$name: $(grep -E 'tests passed, [0-9]+ tests failed out of' "$logs/$name.log" | tail -1)" ;;
  esac
done
exit $status
