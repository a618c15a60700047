#!/usr/bin/env bash
# Installs every Debian and npm package the build, the server and the tests need.
# Safe to run again; never asks questions.
set -euo pipefail
cd "$(dirname "$0")/.."

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libssl-dev libcurl4-openssl-dev libutf8proc-dev libcrypt-dev
  libpng-dev libturbojpeg0-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libx11-dev libxrandr-dev libxext-dev
  xvfb xauth x11-utils xdotool
  nodejs chromium
  nginx-light wrk curl python3 time
  lintian systemd
  coturn nftables iproute2 prometheus
  g++-mingw-w64-x86-64-posix wine wine64 nsis
  clang-14 libclang-rt-14-dev
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  # A dropped connection to the mirror is tried again, not taken for a missing package.
  $SUDO apt-get -o Acquire::Retries=5 update -qq
  $SUDO apt-get -o Acquire::Retries=5 install -y -qq --no-install-recommends "${missing[@]}"
fi

if [ -f package.json ]; then
  if [ ! -d node_modules ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
    # The registry sometimes resets a download; the locked versions are fetched again.
    for attempt in 1 2 3 4; do
      npm ci --no-audit --no-fund --loglevel=error --fetch-retries=5 && break
      [ "$attempt" -eq 4 ] && exit 1
      echo "npm ci failed (attempt $attempt); trying again" >&2
      sleep $((attempt * 5))
    done
  fi
fi
