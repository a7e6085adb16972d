#!/usr/bin/env bash
# Shows the built helper's approval dialog on a virtual X display (Xvfb) and
# saves a picture of it, then dismisses it with Escape:
#   scripts/screenshot-dialog.sh [picture.png, default docs/approval-dialog-linux.png]
set -euo pipefail
cd "$(dirname "$0")/.."
out="${1:-docs/approval-dialog-linux.png}"
scripts/install-deps.sh run screenshot
scripts/build.sh default >/dev/null
helper="$PWD/build/default/kavri-secure-helper"

work=$(mktemp -d)
# Xvfb picks the first free display and writes its number once it takes clients.
Xvfb -displayfd 3 -screen 0 800x480x24 -wr -nolisten tcp 3>"$work/display" 2>/dev/null &
xvfb=$!
trap 'kill "$xvfb" 2>/dev/null || true; rm -rf "$work"' EXIT
for _ in $(seq 600); do
  [[ -s "$work/display" ]] && break
  sleep 0.1
done
export DISPLAY=":$(head -n 1 "$work/display")"
export HOME="$work/home"
unset WAYLAND_DISPLAY XDG_DATA_HOME
mkdir -p "$HOME"

printf '%s' '{"action":"approve","title":"Kavri","message":"Allow the Kavri desktop app to open a connection to example.org?"}' |
  "$helper" >"$work/answer" &
asked=$!
window=$(timeout 60 xdotool search --sync --onlyvisible --class zenity | head -n 1)
eval "$(xdotool getwindowgeometry --shell "$window")"
mkdir -p "$(dirname "$out")"
# The dialog with a margin of the (white) screen around it; no window manager
# runs here, so it has no title bar.
margin=12
import -window root -crop "$((WIDTH + 2 * margin))x$((HEIGHT + 2 * margin))+$((X - margin))+$((Y - margin))" +repage -strip "$out"
xdotool windowfocus --sync "$window" key Escape
wait "$asked"
echo "saved $out; the helper answered: $(cat "$work/answer")"
