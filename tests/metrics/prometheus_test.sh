#!/usr/bin/env bash
# The metrics listener checked by Debian's Prometheus tools: promtool accepts the text of
# /metrics, and a real Prometheus scrapes it and answers a counter back through its HTTP API.
#
#   tests/metrics/prometheus_test.sh path/to/tarvelo
set -euo pipefail
binary=$(realpath "$1")
for tool in promtool prometheus curl python3; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing (tools/setup.sh installs it)" >&2; exit 1; }
done
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# wait_for SECONDS WHAT COMMAND...: runs COMMAND every 0.2 s until it succeeds.
wait_for() {
  local seconds=$1 what=$2
  shift 2
  local deadline=$((SECONDS + seconds))
  until "$@"; do
    if [ $SECONDS -ge $deadline ]; then
      echo "FAIL: $what (after ${seconds} s)" >&2
      return 1
    fi
    sleep 0.2
  done
}

mkdir "$work/data"
"$binary" --no-open --listen=127.0.0.1:0 --metrics=127.0.0.1:0 --data="$work/data/servidores.json" \
  >"$work/tarvelo.out" 2>"$work/tarvelo.err" &
pids+=($!)
wait_for 30 "tarvelo printed its metrics address" grep -q '^Métricas: ' "$work/tarvelo.out" ||
  { cat "$work/tarvelo.err" >&2; exit 1; }
main=$(sed -n 's|^Tarvelo: http://||p' "$work/tarvelo.out")
metrics=$(sed -n 's|^Métricas: http://\(.*\)/metrics$|\1|p' "$work/tarvelo.out")

# Three answers of /rtc.json and one 404, then the text as Prometheus would read it.
for _ in 1 2 3; do curl -sf -o /dev/null "http://$main/rtc.json"; done
curl -s -o /dev/null "http://$main/nada" || true
curl -sf "http://$metrics/metrics" >"$work/metrics.txt"
if ! promtool check metrics <"$work/metrics.txt"; then
  echo "FAIL: promtool refused /metrics:" >&2
  cat "$work/metrics.txt" >&2
  exit 1
fi
echo "promtool check metrics: ok ($(grep -vc '^#' "$work/metrics.txt") samples)"

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat >"$work/prometheus.yml" <<CONFIG
global:
  scrape_interval: 1s
  scrape_timeout: 1s
scrape_configs:
  - job_name: tarvelo
    static_configs:
      - targets: ['$metrics']
CONFIG
prometheus --config.file="$work/prometheus.yml" --storage.tsdb.path="$work/tsdb" \
  --web.listen-address="127.0.0.1:$port" >"$work/prometheus.log" 2>&1 &
pids+=($!)

query() {  # query PROMQL: the first result's value, or nothing
  curl -sf --get "http://127.0.0.1:$port/api/v1/query" --data-urlencode "query=$1" |
    python3 -c 'import json,sys; r=json.load(sys.stdin)["data"]["result"]; print(r[0]["value"][1] if r else "")'
}
scraped() { [ "$(query 'tarvelo_http_requests_total{route="rtc.json",status="200"}' 2>/dev/null)" = 3 ]; }
if ! wait_for 90 "Prometheus did not read tarvelo_http_requests_total{route=\"rtc.json\"} = 3" scraped; then
  tail -20 "$work/prometheus.log" >&2
  echo "last answer: $(query 'tarvelo_http_requests_total' 2>&1 || true)" >&2
  exit 1
fi
up=$(query 'up{job="tarvelo"}')
[ "$up" = 1 ] || { echo "FAIL: up{job=\"tarvelo\"} is '$up'" >&2; exit 1; }
echo "prometheus read tarvelo_http_requests_total{route=\"rtc.json\",status=\"200\"} = 3, up = 1"
