#!/usr/bin/env bash
# Shows the built helper's approval dialog on a virtual X display (Xvfb) and
# saves a picture of it, then dismisses it with Escape:
#   scripts/screenshot-dialog.sh [linux|windows] [picture.png]
# linux (the default): the helper's GTK dialog, docs/approval-dialog-linux.png. windows: the
# Windows build's task dialog under Wine, docs/approval-dialog-windows.png.
set -euo pipefail
cd "$(dirname "$0")/.."
system="${1:-linux}"
out="${2:-docs/approval-dialog-$system.png}"
work=$(mktemp -d)
case "$system" in
  linux)
    scripts/install-deps.sh run screenshot
    scripts/build.sh default >/dev/null
    run=("$PWD/build/default/kavri-secure-helper")
    find=(--class kavri-secure-helper) ;;
  windows)
    scripts/install-deps.sh run screenshot windows
    scripts/build.sh windows >/dev/null
    # A prefix of its own, whose windows are unmanaged: no window manager runs.
    export WINEPREFIX="$work/wine-prefix"
    scripts/wine-run.sh "$WINEPREFIX" reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f >/dev/null 2>&1
    run=(scripts/wine-run.sh "$WINEPREFIX" "$PWD/build/windows/kavri-secure-helper.exe")
    find=(--name '^Kavri$') ;;
  *)
    echo "usage: $0 [linux|windows] [picture.png]" >&2
    rm -rf "$work"
    exit 2 ;;
esac

# Xvfb picks the first free display and writes its number once it takes clients.
Xvfb -displayfd 3 -screen 0 800x480x24 -wr -nolisten tcp 3>"$work/display" 2>/dev/null &
xvfb=$!
stop() {
  [[ -z "${WINEPREFIX:-}" ]] || wineserver -k >/dev/null 2>&1 || true
  kill "$xvfb" 2>/dev/null || true
  rm -rf "$work"
}
trap stop EXIT
for _ in $(seq 600); do
  [[ -s "$work/display" ]] && break
  sleep 0.1
done
DISPLAY=":$(head -n 1 "$work/display")"
export DISPLAY
export HOME="$work/home"
unset WAYLAND_DISPLAY XDG_DATA_HOME
export XDG_RUNTIME_DIR="$work"
mkdir -p "$HOME"

printf '%s' '{"action":"approve","title":"Kavri","message":"Allow the Kavri desktop app to open a connection to example.org?"}' |
  "${run[@]}" >"$work/answer" &
asked=$!
window=$(timeout 60 xdotool search --sync --onlyvisible "${find[@]}" | head -n 1)
# Let it finish drawing, and Approve turn sensitive, as it does a second after
# the window is shown.
sleep 1.5
eval "$(xdotool getwindowgeometry --shell "$window")"
mkdir -p "$(dirname "$out")"
# The dialog with a margin of the (white) screen around it. No window manager
# runs here: GTK's window has no title bar; Wine draws its own.
margin=12
import -window root -crop "$((WIDTH + 2 * margin))x$((HEIGHT + 2 * margin))+$((X - margin))+$((Y - margin))" +repage -strip "$out"
xdotool windowfocus --sync "$window" key Escape
wait "$asked"
echo "saved $out; the helper answered: $(cat "$work/answer")"
