#!/usr/bin/env bash
# Requests per second of Tarvelo against nginx on loopback, keep-alive, measured by wrk:
# /rtc.json and one versioned asset, each compared with nginx serving a file of the
# same size. Builds nothing: pass the built binary (default build/tarvelo).
#
#   bench/http/run.sh [path/to/tarvelo]
#   DURATION=10s CONNECTIONS=64 THREADS=2 ROUNDS=2 bench/http/run.sh
set -euo pipefail
cd "$(dirname "$0")/../.."

BIN=${1:-build/tarvelo}
DURATION=${DURATION:-10s}
CONNECTIONS=${CONNECTIONS:-64}
THREADS=${THREADS:-2}
ROUNDS=${ROUNDS:-2}
ASSET=${ASSET:-app.js}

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
"$BIN" --no-open --listen=127.0.0.1:0 >"$tmp/tarvelo.out" 2>"$tmp/tarvelo.err" &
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
worker_processes auto;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/logs/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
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
"$NGINX" -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" -g 'daemon off;' 2>"$tmp/nginx/logs/stderr" &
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

rate() {  # url -> requests per second (best of ROUNDS)
  local best=0 r
  for _ in $(seq "$ROUNDS"); do
    r=$(wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" "$1" | awk '/^Requests\/sec:/ {print $2}')
    best=$(awk -v a="$best" -v b="$r" 'BEGIN {print (b > a) ? b : a}')
  done
  echo "$best"
}

printf 'wrk: %s threads, %s connections, %s per run, best of %s (keep-alive)\n' \
  "$THREADS" "$CONNECTIONS" "$DURATION" "$ROUNDS"
printf '%-34s %14s %14s %8s\n' "route" "tarvelo req/s" "nginx req/s" "ratio"
status=0
for pair in "/rtc.json /rtc.json" "$asset_path /$ASSET"; do
  set -- $pair
  t=$(rate "$tarvelo$1")
  n=$(rate "$nginx$2")
  ratio=$(awk -v t="$t" -v n="$n" 'BEGIN {printf "%.2f", (n > 0) ? t / n : 0}')
  printf '%-34s %14.0f %14.0f %8s\n' "$1" "$t" "$n" "$ratio"
  awk -v r="$ratio" 'BEGIN {exit !(r >= 0.7)}' || status=1
done
[ $status -eq 0 ] && echo "target met: tarvelo >= 0.7x nginx on both" || echo "target missed: tarvelo < 0.7x nginx"
exit 0
