#!/usr/bin/env bash
# Builds the libFuzzer targets (build-fuzz/, clang with address and UB sanitizers) and runs
# each one for the given seconds (default 60), one per core at a time, starting from its seeds in
# tests/fuzz/corpus/<name>/. New inputs go to build-fuzz/corpus/<name>/ (the seeds in the
# tree stay as they are); a crash leaves its input in build-fuzz/crashes/ and fails the run.
#   tools/fuzz.sh [seconds] [name...]      e.g. tools/fuzz.sh 30 json api
#   tools/fuzz.sh --configure              only configures build-fuzz/ (tools/test.sh builds
#                                          its checked test programs there too)
# A long campaign: FUZZ_RUNS=10000000 stops each target after that many executions (or the
# seconds, whichever comes first); FUZZ_SANITIZE=undefined builds without the address checks
# in build-fuzz-undefined/ (optimised, several times faster per execution).
set -uo pipefail
cd "$(dirname "$0")/.."
configure_only=false
if [ "${1:-}" = "--configure" ]; then
  configure_only=true
  shift
fi
seconds="${1:-60}"
shift || true

sanitize="${FUZZ_SANITIZE:-address,undefined}"
if [ "$sanitize" = "address,undefined" ]; then
  out=build-fuzz
  flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only")
else
  out="build-fuzz-${sanitize//,/-}"
  flags=(-DCMAKE_BUILD_TYPE=Release)
fi
runs=()
[ -n "${FUZZ_RUNS:-}" ] && runs=(-runs="$FUZZ_RUNS")

mkdir -p "$out"
if ! cmake -S . -B "$out" -G Ninja "${flags[@]}" -DTARVELO_SANITIZE="$sanitize" \
    -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 -DTARVELO_FUZZ=ON -DTARVELO_WERROR=ON \
    >"$out/configure.log" 2>&1; then
  cat "$out/configure.log"
  exit 1
fi
$configure_only && exit 0

if [ $# -gt 0 ]; then
  names=("$@")
else
  names=()
  for src in tests/fuzz/*_fuzz.cpp; do
    n="$(basename "$src" _fuzz.cpp)"
    names+=("$n")
  done
fi
targets=()
for n in "${names[@]}"; do targets+=("fuzz_$n"); done
cmake --build "$out" --target "${targets[@]}" || exit 1

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
mkdir -p "$out/crashes"
# Targets run side by side, one per core (FUZZ_JOBS), each for the same seconds.
jobs="${FUZZ_JOBS:-$(nproc)}"
run_one() {  # name: runs the target, then prints its line (and why it failed)
  local n=$1
  local work="build-fuzz/corpus/$n"  # one corpus for both builds
  mkdir -p "$work"
  local seeds="tests/fuzz/corpus/$n"
  [ -d "$seeds" ] || seeds=""
  local dict=()
  [ -f "tests/fuzz/$n.dict" ] && dict=(-dict="tests/fuzz/$n.dict")
  # tests/fuzz/<name>.options: further libFuzzer flags, one per line
  [ -f "tests/fuzz/$n.options" ] && mapfile -t -O "${#dict[@]}" dict < "tests/fuzz/$n.options"
  local log="$out/$n.log"
  if "$out"/tests/fuzz/"fuzz_$n" "$work" $seeds "${dict[@]}" -max_total_time="$seconds" "${runs[@]}" \
      -timeout=30 -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$out/crashes/$n-" \
      >"$log" 2>&1; then
    local done_runs
    done_runs="$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$')"
    printf '%-12s ok, %s runs, %s/s\n' "$n" "${done_runs:-?}" \
      "$(grep -o 'stat::average_exec_per_sec: *[0-9]*' "$log" | grep -o '[0-9]*$')"
  else
    printf '%-12s FAILED (log: %s)\n' "$n" "$log"
    grep -m5 -E 'ERROR|runtime error|check failed|Test unit written' "$log"
    return 1
  fi
}
status=0
running=0
for n in "${names[@]}"; do
  if [ "$running" -ge "$jobs" ]; then
    wait -n || status=1
    running=$((running - 1))
  fi
  run_one "$n" &
  running=$((running + 1))
done
while [ "$running" -gt 0 ]; do
  wait -n || status=1
  running=$((running - 1))
done
exit $status
