#!/usr/bin/env bash
# The "approve" action of the Windows build, under Wine on a virtual X display
# (Xvfb), answered as a person would with xdotool:
#   task_dialog_wine_test.sh HELPER.exe WINE-PREFIX CASE
# CASE: prepare (makes the prefix and shows its first dialog), alt-a
# (approves), escape, return, close (a WM_DELETE_WINDOW message; these three
# deny), title (the window's title is the request's, as typed), no-display (no
# dialog can be shown: a failure, never a denial).
# Each case has a display and a wineserver of its own; the prefix is used by
# one case at a time (ctest's RESOURCE_LOCK), the others after "prepare" (a
# ctest fixture).
set -euo pipefail
helper="$1" prefix="$2" case="$3"
here="$(cd "$(dirname "$0")" && pwd)"
wine_run="$here/../../scripts/wine-run.sh"
export WINEPREFIX="$prefix"

work=$(mktemp -d)
xvfb=""
cleanup() {
  wineserver -k >/dev/null 2>&1 || true
  [[ -z "$xvfb" ]] || kill "$xvfb" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

start_display() {
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" 2>/dev/null &
  xvfb=$!
  for _ in $(seq 600); do
    [[ -s "$work/display" ]] && break
    sleep 0.1
  done
  [[ -s "$work/display" ]] || { echo "Xvfb did not start" >&2; exit 1; }
  DISPLAY=":$(head -n 1 "$work/display")"
  export DISPLAY
}

# One pass for both characters, which a parameter expansion would take two for.
# shellcheck disable=SC2001
json_text() { sed 's/[\\"]/\\&/g' <<<"$1"; }

# Sends the approve request with `title`; once its window shows, gives it the
# answer (the command after the title, with the window's id last), again every
# few seconds should the first reach a window not yet ready for it. Prints the
# helper's response line.
ask() {
  local title="$1" search="$2"
  shift 2
  printf '{"action":"approve","title":"%s","message":"Allow?"}' "$(json_text "$title")" |
    "$wine_run" "$prefix" "$helper" >"$work/answer" 2>"$work/errors" &
  local asked=$! window
  window=$(timeout 60 xdotool search --sync --onlyvisible --name "$search" | head -n 1) || true
  if [[ -z "$window" ]]; then
    echo "no dialog window appeared" >&2
    kill "$asked" 2>/dev/null || true
    exit 1
  fi
  xdotool getwindowname "$window" >"$work/title"
  for _ in $(seq 6); do
    "$@" "$window" >/dev/null 2>&1 || true
    for _ in $(seq 50); do
      kill -0 "$asked" 2>/dev/null || break 2
      sleep 0.1
    done
  done
  if kill -0 "$asked" 2>/dev/null; then
    echo "the helper is still waiting after every answer" >&2
    kill "$xvfb"
  fi
  wait "$asked" || { echo "the helper failed: $(cat "$work/errors")" >&2; exit 1; }
  cat "$work/answer"
}

press() { xdotool windowfocus --sync "$2" key "$1"; }
close() { DISPLAY="$DISPLAY" python3 "$here/close_window.py" "$1"; }

expect() {
  if [[ "$1" != "$2" ]]; then
    printf 'expected: %s\n     got: %s\n' "$2" "$1" >&2
    exit 1
  fi
}

approved='{"ok":true,"result":{"approved":true}}'
denied='{"ok":true,"result":{"approved":false}}'
case "$case" in
  prepare)
    # Without a window manager Wine waits about 2 s for one on every close
    # unless its windows are unmanaged. The display comes first: the session
    # that this first program boots keeps the display it was given for as long
    # as its server runs, the dialog below included.
    start_display
    "$wine_run" "$prefix" reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f >/dev/null 2>&1
    expect "$(ask "Kavri prepare" "^Kavri prepare$" press Escape)" "$denied" ;;
  alt-a)
    start_display
    expect "$(ask "Kavri alt-a" "^Kavri alt-a$" press alt+a)" "$approved" ;;
  escape)
    start_display
    expect "$(ask "Kavri escape" "^Kavri escape$" press Escape)" "$denied" ;;
  return)
    start_display
    expect "$(ask "Kavri return" "^Kavri return$" press Return)" "$denied" ;;
  close)
    start_display
    expect "$(ask "Kavri close" "^Kavri close$" close)" "$denied" ;;
  title)
    start_display
    # shellcheck disable=SC2016 # $HOME and `id` are the title's own text
    title='Kavri-title "quoted" '\''single'\'' \back\slash\n <b>bold</b> &amp; %s $HOME `id` --text=x'
    expect "$(ask "$title" "^Kavri-title " press Escape)" "$denied"
    expect "$(cat "$work/title")" "$title" ;;
  no-display)
    unset DISPLAY WAYLAND_DISPLAY
    answer=$(printf '{"action":"approve","title":"Kavri","message":"Allow?"}' | "$wine_run" "$prefix" "$helper" 2>/dev/null)
    expect "$answer" '{"ok":false,"error":"Unable to open the approval dialog: it ended before any button was chosen, as it does without an interactive desktop."}' ;;
  *)
    echo "unknown case: $case" >&2
    exit 2 ;;
esac
echo "$case: passed"
