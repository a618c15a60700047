#!/usr/bin/env bash
# Runs every bench once, briefly, against a built tree: each must start, drive the server and
# print its result. The figures of such a short run on a shared machine mean nothing, so a
# missed target does not fail here; a bench that breaks or prints no result does.
#
#   bench/smoke.sh [build-folder]
set -uo pipefail
cd "$(dirname "$0")/.."
build=$(realpath -m "${1:-build}")
bin="$build/tarvelo"
passed=0
failed=0
out=$(mktemp)
trap 'rm -f "$out"' EXIT

smoke() {  # smoke NAME RESULT-PATTERN COMMAND...
  local name=$1 pattern=$2 start=$SECONDS
  shift 2
  timeout 300 "$@" >"$out" 2>&1
  local result=$?
  if [ $result -lt 2 ] && grep -qE "$pattern" "$out"; then
    passed=$((passed + 1))
    echo "ok   $name ($((SECONDS - start)) s)"
  else
    failed=$((failed + 1))
    echo "FAIL $name (exit $result, $((SECONDS - start)) s):"
    tail -20 "$out" | sed 's/^/  /'
  fi
}

for b in "$build"/bench/bench_*; do
  [ -x "$b" ] || continue
  smoke "$(basename "$b")" '^[A-Za-z_/:<>0-9.-]+ +[0-9.]+ [mun]?s ' "$b" --benchmark_min_time=0.01
done
# 45 accounts: registrations come from more than one source address, as in a full run.
smoke poll/load.py '"polls_per_second"' \
  python3 bench/poll/load.py --binary "$bin" --rooms 3 --tabs 3 --accounts 45 --messages 2 --duration 2
smoke soak/soak.py '"rss_end_mb"' \
  python3 bench/soak/soak.py --binary "$bin" --minutes 0.1 --warmup 2 --rooms 3 --tabs 3 --accounts 5 \
  --written-rooms 2 --writes 5
smoke startup/startup.py 'idle headless resident' python3 bench/startup/startup.py "$bin" --runs 2 --idle 0.5
smoke http_memory/partial_bodies.py 'connections x .* held' python3 bench/http_memory/partial_bodies.py "$bin"
smoke flood/flood.py 'flood RSS .* p99' \
  python3 bench/flood/flood.py --binary "$bin" --slow 100 --idle 100 --duration 2 --settle 1
smoke write/write.py '^\| [0-9.]+ MB .* journal \| 8 ' \
  python3 bench/write/write.py --binary "$bin" --sizes 0.5 --writers 1,8 --duration 1 --records 200 --accounts-mb 1
smoke http/run.sh '^target (met|missed)' env DURATION=1s ROUNDS=1 CONNECTIONS=8 bash bench/http/run.sh "$bin"

echo "benches: $passed passed, $failed failed"
[ $failed -eq 0 ]
