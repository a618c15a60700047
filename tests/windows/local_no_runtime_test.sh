#!/usr/bin/env bash
# Tarvelo.exe --local under wine, which has no WebView2 runtime: the server starts, the window
# asks for the runtime in its box (captioned "Tarvelo", error icon) and the process ends with
# status 0, as after a closed window, without a fatal line. Run
# once without a display (the box cannot show and must not hold the process) and once on a
# private Xvfb (the box shows and is answered through the dialog test hook).
# Usage: local_no_runtime_test.sh <wine runner> <Tarvelo.exe> <work dir>
set -uo pipefail
RUN=$1
EXE=$2
WORK=$3
TEXT="Instale o Microsoft WebView2 Runtime para abrir o Tarvelo no Windows."

fail() { echo "FAIL: $*" >&2; exit 1; }
rm -rf "$WORK" && mkdir -p "$WORK" || exit 1

attempt() {  # <name> [xvfb-run ...]
  local name=$1; shift
  local log="$WORK/$name-dialogs.txt"
  # A prefix per attempt: wine binds a prefix's desktop to the display of its first window.
  TARVELO_WINEPREFIX="$WORK/prefix-$name" TARVELO_DIALOG_LOG="Z:$log" "$@" "$RUN" "$EXE" --local --listen=127.0.0.1:0 --data="Z:$WORK/$name-data.json" \
    >"$WORK/$name.out" 2>"$WORK/$name.err" </dev/null
  local status=$?
  grep -q '^Tarvelo: http://127\.0\.0\.1:[0-9][0-9]*' "$WORK/$name.out" || fail "$name: no address line: $(cat "$WORK/$name.out")"
  [ "$(cat "$log" 2>/dev/null)" = "0x10 $TEXT" ] || fail "$name: dialog log: $(cat "$log" 2>/dev/null)"
  [ "$status" -eq 0 ] || fail "$name: exit status $status: $(cat "$WORK/$name.err")"
  ! grep -qF "$TEXT" "$WORK/$name.err" || fail "$name: the box's text also went to standard error"
  echo "$name: box asked for, exit status 0"
}

attempt no-display env -u DISPLAY -u WAYLAND_DISPLAY
attempt xvfb xvfb-run -a -s "-screen 0 1280x800x24"
echo "local no-runtime test passed"
