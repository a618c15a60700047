#!/usr/bin/env bash
# Builds and runs Tarvelo as a headless server with its web client on the default
# address, keeping its data under the user's configuration folder.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
# Only the executable: the window module and the tests are not needed to serve.
cmake --build build --target tarvelo
config="${XDG_CONFIG_HOME:-$HOME/.config}/Tarvelo"
mkdir -p "$config" && chmod 700 "$config"
exec ./build/tarvelo --no-open --data="$config/servidores.json" "$@"
