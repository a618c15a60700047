#!/usr/bin/env bash
# The Windows installer under wine: a silent per-user install, an update that waits for the
# running app named by /KVPID= before it replaces the executable and starts the new one, and a
# silent uninstall that removes the program but keeps the user's data.
# Usage: installer_test.sh <source dir> <work dir>
set -uo pipefail
SRC=$1
WORK=$2
WINE=${WINE:-/usr/lib/wine/wine64}
CC=${MINGW_CC:-x86_64-w64-mingw32-gcc-posix}

fail() { echo "FAIL: $*" >&2; cat "$WORK/log" >&2 2>/dev/null; exit 1; }
# Waits (without a deadline that could fail a slow run: at most 3 minutes) until "$@" holds.
waitFor() { for _ in $(seq 900); do "$@" && return 0; sleep 0.2; done; return 1; }

rm -rf "$WORK" && mkdir -p "$WORK" || exit 1
export WINEPREFIX="$WORK/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="winedbg.exe=d;mscoree=d;mshtml=d"
unset DISPLAY WAYLAND_DISPLAY
trap '"${WINE%/*}/wineserver" -k 2>/dev/null' EXIT   # this test's own prefix only

for v in 0.6.24 0.6.25; do
  "$CC" -O2 -DSTANDIN_VERSION="\"$v\"" -o "$WORK/app-$v.exe" "$SRC/tests/windows/standin_app.c" || fail "stand-in $v"
  makensis -V1 -DEXE="$WORK/app-$v.exe" -DVERSION=$v -DOUTFILE="$WORK/Tarvelo_Instalador_$v.exe" \
    -DICON="$SRC/desktop/window/resources/tarvelo.ico" "$SRC/tools/installer/tarvelo.nsi" || fail "makensis $v"
done

"$WINE" wineboot -i >/dev/null 2>&1 || fail "wineboot"
USERDIR=$(find "$WINEPREFIX/drive_c/users" -mindepth 1 -maxdepth 1 -type d ! -name Public | head -1)
[ -n "$USERDIR" ] || fail "no user folder in the prefix"
APPDIR="$USERDIR/AppData/Local/Programs/Tarvelo"
APP="$APPDIR/Tarvelo.exe"
LINK="$USERDIR/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Tarvelo.lnk"
KEY='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Tarvelo'
export TARVELO_STANDIN_LOG="Z:$WORK/log"
installed() { grep -a -o 'tarvelo-standin-version=[0-9.]*' "$APP" 2>/dev/null | cut -d= -f2; }

# 1. Fresh silent install: program, uninstaller, Start-menu entry, uninstall entry; the app starts.
"$WINE" "$WORK/Tarvelo_Instalador_0.6.24.exe" /S || fail "installer 0.6.24 exit status"
[ "$(installed)" = 0.6.24 ] || fail "Tarvelo.exe 0.6.24 not installed in $APPDIR"
[ -f "$APPDIR/Desinstalar Tarvelo.exe" ] || fail "no uninstaller"
[ -f "$LINK" ] || fail "no Start-menu entry"
"$WINE" reg query "$KEY" /v DisplayVersion 2>/dev/null | grep -q 0.6.24 || fail "no uninstall entry"
waitFor grep -qx "start 0.6.24" "$WORK/log" || fail "the installed app was not started"

# 2. Update: the running app (the installed 0.6.24) hands over with /S /KVPID=<its pid>.
TARVELO_STANDIN_HOLD="Z:$WORK/release" TARVELO_STANDIN_CHECK="Z:$APP" "$WINE" "$APP" &
holder=$!
waitFor test -s "$WORK/release.pid" || fail "the running app gave no process id"
"$WINE" "$WORK/Tarvelo_Instalador_0.6.25.exe" /S "/KVPID=$(cat "$WORK/release.pid")" &
installer=$!
sleep 3   # the installer is now waiting for the app
[ "$(installed)" = 0.6.24 ] || fail "the executable was replaced while the app still ran"
kill -0 $installer 2>/dev/null || fail "the installer did not wait for the app"
touch "$WORK/release"
wait $holder || fail "the running app failed"
wait $installer || fail "installer 0.6.25 exit status"
grep -qx "holder ends with installed 0.6.24" "$WORK/log" || fail "the app did not end before the replacement"
[ "$(installed)" = 0.6.25 ] || fail "Tarvelo.exe was not replaced by 0.6.25"
[ ! -e "$APP.new" ] || fail "Tarvelo.exe.new left behind"
waitFor grep -qx "start 0.6.25 --skip-update-once" "$WORK/log" || fail "the new app was not started once without an update check"
"$WINE" reg query "$KEY" /v DisplayVersion 2>/dev/null | grep -q 0.6.25 || fail "uninstall entry not updated"

# 3. Silent uninstall: the program, its folder, the entry and the updates go; user data stays.
mkdir -p "$USERDIR/AppData/Roaming/Tarvelo" "$USERDIR/AppData/Local/Tarvelo/Updates/release-x"
echo '{}' >"$USERDIR/AppData/Roaming/Tarvelo/servidores.json"
# The uninstaller goes on from a copy of itself after this returns; removing the uninstall
# entry is its last step, so the checks wait for that.
"$WINE" "$APPDIR/Desinstalar Tarvelo.exe" /S || fail "uninstaller exit status"
waitFor test ! -e "$APPDIR" || fail "the program folder is still there"
entryGone() { ! "$WINE" reg query "$KEY" >/dev/null 2>&1; }
waitFor entryGone || fail "the uninstall entry is still there"
[ ! -e "$LINK" ] || fail "the Start-menu entry is still there"
[ ! -e "$USERDIR/AppData/Local/Tarvelo/Updates" ] || fail "downloaded updates are still there"
[ -f "$USERDIR/AppData/Roaming/Tarvelo/servidores.json" ] || fail "the uninstaller removed the user's data"
echo "installer test passed"
