#!/usr/bin/env bash
# Runs a command inside a private D-Bus session with an unlocked gnome-keyring
# (the Secret Service), under a throwaway HOME for the keyring's own files:
#   scripts/with-keyring.sh COMMAND [ARGUMENT...]
# The real session bus and keyring of the user are never touched. The bus and
# the keyring are this script's own children: once the command ends they are
# stopped, then any process the command left in the session, and only then are
# their files removed. The exit status is the command's. Inside a session
# already (KAVRI_IN_KEYRING_SESSION=1) the command runs in that one.
set -euo pipefail

if [[ "${KAVRI_IN_KEYRING_SESSION:-}" == "1" ]]; then exec "$@"; fi
# On a clean machine the bus and the keyring come with the project's packages.
if ! command -v dbus-daemon >/dev/null || ! command -v dbus-send >/dev/null ||
   ! command -v gnome-keyring-daemon >/dev/null; then
  "$(dirname "$0")/install-deps.sh" run
fi

session=$(mktemp -d "${TMPDIR:-/tmp}/kavri-keyring.XXXXXXXX")
# Every process of the session carries this in its environment, which is how
# the clean-up finds one that left the process tree.
export KAVRI_KEYRING_SESSION="$session"
bus_pid=""
keyring_pid=""

# Sends SIGTERM to a child of this script and reaps it; SIGKILL after 5 s.
stop_child() {
  local pid="$1" i
  [[ -n "$pid" ]] || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for ((i = 0; i < 250; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.02
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

# The processes whose environment names this session. The search itself runs
# without it, and the rest is done by the shell's builtins, so that none of it
# finds itself.
session_processes() {
  local files file
  files=$(unset KAVRI_KEYRING_SESSION; exec grep -lzxF -- "KAVRI_KEYRING_SESSION=$session" /proc/[0-9]*/environ 2>/dev/null) || true
  for file in $files; do
    file=${file#/proc/}
    echo "${file%/environ}"
  done
}

stop_leftovers() {
  local pids i
  local -a listed
  pids=$(session_processes)
  [[ -n "$pids" ]] || return 0
  echo "with-keyring: stopping what the command left running: $(tr '\n' ' ' <<<"$pids")" >&2
  mapfile -t listed <<<"$pids"
  kill -TERM "${listed[@]}" 2>/dev/null || true
  for ((i = 0; i < 30; i++)); do
    [[ -n "$(session_processes)" ]] || return 0
    sleep 0.1
  done
  mapfile -t listed < <(session_processes)
  ((${#listed[@]} == 0)) || kill -KILL "${listed[@]}" 2>/dev/null || true
}

# Never changes the exit status: the command's (or the set-up's) stays.
end_session() {
  local status=$?
  trap - EXIT
  set +e
  stop_child "$keyring_pid"
  stop_child "$bus_pid"
  stop_leftovers
  rm -rf "$session" || echo "with-keyring: could not remove $session" >&2
  exit "$status"
}
trap end_session EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

fail_to_start() {
  echo "with-keyring: $1" >&2
  cat "$session"/*.log >&2 2>/dev/null || true
  exit 1
}

# A bus of its own that activates no services: whatever runs in the session is started here.
cat >"$session/bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=$session/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
EOF
mkfifo "$session/address"
dbus-daemon --config-file="$session/bus.conf" --nofork --nopidfile --print-address=3 \
  3>"$session/address" </dev/null >/dev/null 2>"$session/bus.log" &
bus_pid=$!
read -r -t 10 DBUS_SESSION_BUS_ADDRESS <"$session/address" || fail_to_start "the session bus did not start"
export DBUS_SESSION_BUS_ADDRESS
unset DBUS_STARTER_ADDRESS DBUS_STARTER_BUS_TYPE

# The keyring's files; the command keeps its HOME and sees these as well.
export XDG_DATA_HOME="$session/home/data" XDG_CONFIG_HOME="$session/home/config"
export XDG_RUNTIME_DIR="$session/run" GNOME_KEYRING_CONTROL="$session/run/keyring"
mkdir -p "$session/home" && mkdir -m 700 "$XDG_RUNTIME_DIR"
# The login keyring is created with this password and left unlocked.
HOME="$session/home" gnome-keyring-daemon --foreground --unlock --components=secrets <<<"test-keyring" >/dev/null 2>"$session/keyring.log" &
keyring_pid=$!
keyring_ready() {
  dbus-send --session --print-reply=literal --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q true
}
for ((i = 0; i < 500; i++)); do
  keyring_ready && break
  kill -0 "$keyring_pid" 2>/dev/null || fail_to_start "gnome-keyring-daemon stopped"
  sleep 0.02
done
keyring_ready || fail_to_start "gnome-keyring-daemon did not take the Secret Service name"

export KAVRI_IN_KEYRING_SESSION=1
"$@"
