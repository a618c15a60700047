#!/usr/bin/env bash
# Builds the libFuzzer targets (build-fuzz/, clang with address and UB sanitizers) and runs
# each one in turn for the given seconds (default 60), starting from its seeds in
# tests/fuzz/corpus/<name>/. New inputs go to build-fuzz/corpus/<name>/ (the seeds in the
# tree stay as they are); a crash leaves its input in build-fuzz/crashes/ and fails the run.
#   tools/fuzz.sh [seconds] [name...]      e.g. tools/fuzz.sh 30 json api
set -uo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
shift || true

mkdir -p build-fuzz
if ! cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 -DTARVELO_FUZZ=ON \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only" >build-fuzz/configure.log 2>&1; then
  cat build-fuzz/configure.log
  exit 1
fi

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
cmake --build build-fuzz --target "${targets[@]}" || exit 1

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
mkdir -p build-fuzz/crashes
status=0
for n in "${names[@]}"; do
  work="build-fuzz/corpus/$n"
  mkdir -p "$work"
  seeds="tests/fuzz/corpus/$n"
  [ -d "$seeds" ] || seeds=""
  dict=()
  [ -f "tests/fuzz/$n.dict" ] && dict=(-dict="tests/fuzz/$n.dict")
  log="build-fuzz/$n.log"
  printf '%-12s ' "$n"
  if build-fuzz/tests/fuzz/"fuzz_$n" "$work" $seeds "${dict[@]}" -max_total_time="$seconds" \
      -timeout=30 -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="build-fuzz/crashes/$n-" \
      >"$log" 2>&1; then
    runs="$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$')"
    echo "ok, ${runs:-?} runs"
  else
    echo "FAILED (log: $log)"
    grep -m5 -E 'ERROR|runtime error|check failed|Test unit written' "$log"
    status=1
  fi
done
exit $status
