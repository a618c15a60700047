#!/usr/bin/env bash
# Runs a Windows program of the cross build under wine, in the build's own wine prefix:
#   tools/wine-run.sh build-win/Tarvelo.exe --help
# The prefix (build-win/wineprefix unless TARVELO_WINEPREFIX is set) is created on first use.
# A crash ends the program instead of waiting on wine's debugger.
set -u
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
export WINEPREFIX="${TARVELO_WINEPREFIX:-$ROOT/build-win/wineprefix}"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="winedbg.exe=d;mscoree=d;mshtml=d"
WINE=/usr/lib/wine/wine64
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$WINEPREFIX"
  # one creator at a time when several programs start together
  (
    flock 9
    [ -f "$WINEPREFIX/system.reg" ] || "$WINE" wineboot -i >/dev/null 2>&1
  ) 9>"$WINEPREFIX.lock"
fi
exec "$WINE" "$@"
