#!/usr/bin/env bash
# Requests per second of Tarvelo against nginx on loopback, keep-alive, measured by wrk:
# /rtc.json and one versioned asset, each compared with nginx serving a file of the
# same size. Builds nothing: pass the built binary (default build/tarvelo).
#
# Both servers get the same CPU budget: they are pinned to SERVER_CPUS and wrk to WRK_CPUS, so the load generator does not compete
# with the server it measures. The runs alternate between the two servers and each
# figure is the best of ROUNDS, which keeps a busy machine from skewing the ratio.
#
#   bench/http/run.sh [path/to/tarvelo]
#   DURATION=10s CONNECTIONS=64 THREADS=1 ROUNDS=3 SERVER_CPUS=0 WRK_CPUS=1 bench/http/run.sh
set -euo pipefail
cd "$(dirname "$0")/../.."

BIN=${1:-build/tarvelo}
DURATION=${DURATION:-10s}
CONNECTIONS=${CONNECTIONS:-64}
THREADS=${THREADS:-1}
ROUNDS=${ROUNDS:-3}
SERVER_CPUS=${SERVER_CPUS:-0}
WRK_CPUS=${WRK_CPUS:-1}
if [ "$(nproc)" -lt 2 ]; then SERVER_CPUS=0; WRK_CPUS=0; fi
# nginx gets as many worker processes as Tarvelo has io threads (one per CPU of the
# machine, at most 4), so that on a shared CPU neither gets more scheduler share.
nginx_workers=$(nproc --all)
[ "$nginx_workers" -gt 4 ] && nginx_workers=4
ASSET=${ASSET:-camera.js}

for tool in wrk nginx curl; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] || { echo "missing: $tool (tools/setup.sh installs it)" >&2; exit 1; }
done
NGINX=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$BIN" ] || { echo "no executable at $BIN (build first)" >&2; exit 1; }

tmp=$(mktemp -d /tmp/tarvelo-bench-http.XXXXXX)
chmod 755 "$tmp"
tarvelo_pid=""
nginx_pid=""
cleanup() {
  [ -n "$tarvelo_pid" ] && kill "$tarvelo_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

# Tarvelo, headless, in memory, on a port the system picks.
taskset -c "$SERVER_CPUS" "$BIN" --no-open --listen=127.0.0.1:0 >"$tmp/tarvelo.out" 2>"$tmp/tarvelo.err" &
tarvelo_pid=$!
for _ in $(seq 100); do
  grep -q '^Tarvelo: http://' "$tmp/tarvelo.out" 2>/dev/null && break
  sleep 0.1
done
tarvelo=$(sed -n 's/^Tarvelo: \(http:\/\/.*\)$/\1/p' "$tmp/tarvelo.out" | head -1)
[ -n "$tarvelo" ] || { echo "Tarvelo did not start:" >&2; cat "$tmp/tarvelo.err" >&2; exit 1; }

asset_path=$(curl -fsS "$tarvelo/" | grep -o "/assets/[0-9a-f]\{24\}/$ASSET" | head -1)
[ -n "$asset_path" ] || { echo "no versioned path for $ASSET in the page" >&2; exit 1; }

# nginx serves files with the same bytes (hence the same sizes).
mkdir -p "$tmp/nginx/www" "$tmp/nginx/logs"
curl -fsS "$tarvelo/rtc.json" >"$tmp/nginx/www/rtc.json"
curl -fsS "$tarvelo$asset_path" >"$tmp/nginx/www/$ASSET"
chmod -R a+rX "$tmp/nginx"
nginx_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
user_line=""
[ "$(id -u)" -eq 0 ] && user_line="user root root;"
cat >"$tmp/nginx/nginx.conf" <<CONF
$user_line
worker_processes $nginx_workers;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/logs/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile ${NGINX_SENDFILE:-on};
  tcp_nopush on;
  keepalive_requests 1000000;
  keepalive_timeout 60s;
  client_body_temp_path $tmp/nginx/body;
  proxy_temp_path $tmp/nginx/proxy;
  fastcgi_temp_path $tmp/nginx/fastcgi;
  uwsgi_temp_path $tmp/nginx/uwsgi;
  scgi_temp_path $tmp/nginx/scgi;
  types { application/json json; text/javascript js; text/css css; }
  server {
    listen 127.0.0.1:$nginx_port;
    root $tmp/nginx/www;
    location = /rtc.json { add_header Cache-Control no-store; }
    location / { add_header Cache-Control "public, max-age=31536000, immutable"; }
  }
}
CONF
taskset -c "$SERVER_CPUS" "$NGINX" -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" -g 'daemon off;' 2>"$tmp/nginx/logs/stderr" &
nginx_pid=$!
nginx="http://127.0.0.1:$nginx_port"
for _ in $(seq 50); do
  curl -fsS -o /dev/null "$nginx/rtc.json" 2>/dev/null && break
  sleep 0.1
done
curl -fsS -o /dev/null "$nginx/rtc.json" || { echo "nginx did not start:" >&2; cat "$tmp/nginx/logs/"* >&2; exit 1; }

# Same sizes on both sides.
for pair in "/rtc.json /rtc.json" "$asset_path /$ASSET"; do
  set -- $pair
  a=$(curl -fsS "$tarvelo$1" | wc -c)
  b=$(curl -fsS "$nginx$2" | wc -c)
  [ "$a" = "$b" ] || { echo "size mismatch for $1: $a vs $b" >&2; exit 1; }
done

once() {  # url -> requests per second of one wrk run
  taskset -c "$WRK_CPUS" wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" "$1" | awk '/^Requests\/sec:/ {print $2}'
}
max() { awk -v a="$1" -v b="$2" 'BEGIN {print (b > a) ? b : a}'; }

printf 'wrk: %s thread(s) on CPU %s, %s connections, %s per run, best of %s (keep-alive); servers on CPU %s\n' \
  "$THREADS" "$WRK_CPUS" "$CONNECTIONS" "$DURATION" "$ROUNDS" "$SERVER_CPUS"
printf '%-34s %14s %14s %8s\n' "route" "tarvelo req/s" "nginx req/s" "ratio"
status=0
for pair in "/rtc.json /rtc.json" "$asset_path /$ASSET"; do
  set -- $pair
  t=0
  n=0
  for _ in $(seq "$ROUNDS"); do
    t=$(max "$t" "$(once "$tarvelo$1")")
    n=$(max "$n" "$(once "$nginx$2")")
  done
  ratio=$(awk -v t="$t" -v n="$n" 'BEGIN {printf "%.2f", (n > 0) ? t / n : 0}')
  printf '%-34s %14.0f %14.0f %8s\n' "$1" "$t" "$n" "$ratio"
  awk -v r="$ratio" 'BEGIN {exit !(r >= 0.7)}' || status=1
done
[ $status -eq 0 ] && echo "target met: tarvelo >= 0.7x nginx on both" || echo "target missed: tarvelo < 0.7x nginx"
exit 0
