#!/usr/bin/env bash
# The "approve" action of the Windows build, under Wine on a virtual X display
# (Xvfb), answered as a person would with xdotool:
#   task_dialog_wine_test.sh HELPER.exe WINE-PREFIX CASE
# CASE: prepare (makes the prefix and shows its first dialog), escape, return,
# close (a WM_DELETE_WINDOW message; these three deny), title (the window's
# title is the request's, as typed), no-display (no dialog can be shown: a
# failure, never a denial); and for Approve, which has no access key and waits
# a second: letters (a, Shift+A and Alt+A leave the dialog open), early-keys
# (Tab then space in the first 300 ms deny), early-click (a click on Approve in
# the first 300 ms does nothing; one after 1.2 s approves), late-keys (Tab then
# space after 1.2 s approve).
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

now_ms() { date +%s%3N; }

# Sends the approve request with `title` and finds its window, looking every
# 20 ms or so, so that it is found within moments of showing. Sets `asked`
# (the helper), `window` and `shown` (when the window was found, in ms).
show() {
  local title="$1" search="$2"
  printf '{"action":"approve","title":"%s","message":"Allow?"}' "$(json_text "$title")" |
    "$wine_run" "$prefix" "$helper" >"$work/answer" 2>"$work/errors" &
  asked=$!
  window=""
  local deadline=$(($(now_ms) + 60000))
  while [[ -z "$window" ]] && (($(now_ms) < deadline)) && kill -0 "$asked" 2>/dev/null; do
    window=$(xdotool search --onlyvisible --name "$search" 2>/dev/null | head -n 1) || true
    [[ -n "$window" ]] || sleep 0.02
  done
  shown=$(now_ms)
  if [[ -z "$window" ]]; then
    echo "no dialog window appeared" >&2
    kill "$asked" 2>/dev/null || true
    exit 1
  fi
}

# Whether the helper is still waiting `seconds` from now.
still_waiting_after() {
  local deadline=$(($(now_ms) + $1 * 1000))
  while (($(now_ms) < deadline)); do
    kill -0 "$asked" 2>/dev/null || return 1
    sleep 0.1
  done
}

# Waits until the window has been up for `ms`.
wait_until_shown_for() {
  local left=$((shown + $1 - $(now_ms)))
  ((left <= 0)) || sleep "$(printf '%d.%03d' $((left / 1000)) $((left % 1000)))"
}

# Waits for the helper to end and sets `reply` to its answer (not in a
# subshell, which could not wait for it).
finish() {
  wait "$asked" || { echo "the helper failed: $(cat "$work/errors")" >&2; exit 1; }
  reply=$(cat "$work/answer")
}

# Ends a dialog that a case gives up on (Escape, else the helper is killed).
dismiss() {
  press Escape "$window" >/dev/null 2>&1 || true
  ! still_waiting_after 5 || kill "$asked" 2>/dev/null || true
  wait "$asked" 2>/dev/null || true
}

click_approve() {
  # Approve is the last button, at the bottom right of the dialog.
  eval "$(xdotool getwindowgeometry --shell "$1")"
  xdotool mousemove --window "$1" $((WIDTH - 58)) $((HEIGHT - 20)) click 1
}

# Shows the dialog titled `title` and gives it `action` (a command given the
# window's id) at once. A run in which the action ended later than 300 ms
# after the window showed (a loaded machine) or found the window not yet
# taking input (`check`, a command, fails) is dismissed and tried again, up to
# ten times.
early() {
  local title="$1" action="$2" check="$3"
  for attempt in $(seq 10); do
    show "$title" "^$title\$"
    "$action" "$window" >/dev/null 2>&1 || true
    local took=$(($(now_ms) - shown))
    if ((took <= 300)) && "$check"; then return 0; fi
    echo "attempt $attempt: the input came ${took} ms after the window showed, or was not taken; again" >&2
    dismiss
  done
  echo "no attempt gave the dialog its input in its first 300 ms" >&2
  exit 1
}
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
  letters)
    # After the second in which Approve is disabled: no letter chooses it, not
    # even with the focus on a button, where a letter alone presses the button
    # whose access key it is.
    start_display
    for key in a shift+a alt+a; do
      title="Kavri letters ${key//+/-}"
      show "$title" "^$title\$"
      wait_until_shown_for 1200
      press "$key" "$window" || true
      if ! still_waiting_after 1; then
        finish
        echo "the key $key ended the dialog: $reply" >&2
        exit 1
      fi
      press Escape "$window"
      finish
      expect "$reply" "$denied"
    done ;;
  early-keys)
    # Tab skips the disabled Approve and leaves the focus on Deny, which space
    # presses: the dialog ends at once, denied.
    start_display
    tab_space() { xdotool windowfocus --sync "$1" key Tab space; }
    ended_at_once() { ! still_waiting_after 5; }
    early "Kavri early-keys" tab_space ended_at_once
    finish
    expect "$reply" "$denied" ;;
  early-click)
    start_display
    early "Kavri early-click" click_approve true
    if ! still_waiting_after 1; then
      finish
      echo "the early click ended the dialog: $reply" >&2
      exit 1
    fi
    wait_until_shown_for 1200
    click_approve "$window"
    finish
    expect "$reply" "$approved" ;;
  late-keys)
    start_display
    show "Kavri late-keys" "^Kavri late-keys$"
    wait_until_shown_for 1200
    xdotool windowfocus --sync "$window" key Tab space
    finish
    expect "$reply" "$approved" ;;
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
