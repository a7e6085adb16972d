#!/usr/bin/env bash
# Runs a command inside a private D-Bus session with a Secret Service provider,
# under a throwaway HOME for the provider's own files:
#   scripts/with-keyring.sh [--provider NAME] [--no-default] COMMAND [ARGUMENT...]
# NAME is gnome-keyring (the default: its login keyring created and unlocked),
# keepassxc (KeePassXC on no display, two databases, the first open and
# active) or kwallet (kwalletd5, two wallets made and opened, one the default); with
# --no-default the provider starts with no collection to keep a key in.
# scripts/keyring-control.sh locks, unlocks, moves the default and stops it.
# The real session bus and keyring of the user are never touched. The bus and
# the provider are this script's own children: once the command ends they are
# stopped, then any process the command left in the session, and only then are
# their files removed. The exit status is the command's. Inside a session of
# the same provider already (KAVRI_IN_KEYRING_SESSION=1) the command runs in
# that one.
set -euo pipefail

provider=gnome-keyring
no_default=false
while (($#)); do
  case "$1" in
    --provider)
      provider="${2:-}"
      shift $(($# < 2 ? 1 : 2))
      ;;
    --no-default)
      no_default=true
      shift
      ;;
    *) break ;;
  esac
done
case "$provider" in
  gnome-keyring | keepassxc | kwallet) ;;
  *)
    echo "with-keyring: unknown provider '$provider' (gnome-keyring, keepassxc, kwallet)" >&2
    exit 2
    ;;
esac

if [[ "${KAVRI_IN_KEYRING_SESSION:-}" == "1" && "${KAVRI_KEYRING_PROVIDER:-gnome-keyring}" == "$provider" &&
      "${KAVRI_KEYRING_NO_DEFAULT:-false}" == "$no_default" ]]; then
  exec "$@"
fi
# On a clean machine the bus and the provider come with the project's packages.
declare -A provider_programs=([gnome-keyring]=gnome-keyring-daemon [keepassxc]=keepassxc-cli [kwallet]=kwalletd5)
if ! command -v dbus-daemon >/dev/null || ! command -v dbus-send >/dev/null ||
   ! command -v "${provider_programs[$provider]}" >/dev/null; then
  profiles=(run)
  [[ "$provider" == "gnome-keyring" ]] || profiles+=(providers)
  "$(dirname "$0")/install-deps.sh" "${profiles[@]}"
fi

session=$(mktemp -d "${TMPDIR:-/tmp}/kavri-keyring.XXXXXXXX")
# Every process of the session carries this in its environment, which is how
# the clean-up finds one that left the process tree.
export KAVRI_KEYRING_SESSION="$session"
bus_pid=""
provider_pid=""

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
  stop_child "$provider_pid"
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

# The provider's files; the command keeps its HOME and sees these as well.
export XDG_DATA_HOME="$session/home/data" XDG_CONFIG_HOME="$session/home/config"
export XDG_RUNTIME_DIR="$session/run"
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" && mkdir -m 700 "$XDG_RUNTIME_DIR"
# Whatever the provider, its store is opened with this password.
export KAVRI_KEYRING_PASSWORD="test-keyring"

# The login keyring, created with the password and left unlocked; without a
# default, nothing is created (no login keyring, the default alias names none).
start_gnome_keyring() {
  export GNOME_KEYRING_CONTROL="$session/run/keyring"
  if [[ "$no_default" == "true" ]]; then
    HOME="$session/home" gnome-keyring-daemon --foreground --components=secrets </dev/null >/dev/null 2>"$session/provider.log" &
  else
    HOME="$session/home" gnome-keyring-daemon --foreground --unlock --components=secrets \
      <<<"$KAVRI_KEYRING_PASSWORD" >/dev/null 2>"$session/provider.log" &
  fi
  provider_pid=$!
}

# A database whose root group is exposed through the Secret Service (or, for
# no default, a database that exposes nothing): keepassxc-cli imports it from XML.
make_keepassxc_database() {
  local name="$1" exposed="$2" custom=""
  [[ "$exposed" == "false" ]] ||
    custom="<CustomData><Item><Key>FDO_SECRETS_EXPOSED_GROUP</Key><Value>{00000000-0000-0000-0000-000000000001}</Value></Item></CustomData>"
  cat >"$session/$name.xml" <<XML
<?xml version="1.0" encoding="UTF-8"?>
<KeePassFile>
  <Meta><DatabaseName>$name</DatabaseName>$custom</Meta>
  <Root><Group><UUID>AAAAAAAAAAAAAAAAAAAAAQ==</UUID><Name>$name</Name></Group></Root>
</KeePassFile>
XML
  printf '%s\n%s\n' "$KAVRI_KEYRING_PASSWORD" "$KAVRI_KEYRING_PASSWORD" |
    keepassxc-cli import -q --set-password --decryption-time 100 "$session/$name.xml" "$session/home/$name.kdbx" \
      >>"$session/provider.log" 2>&1
}

# KeePassXC on no display, its Secret Service on, with the first of two
# databases open and active (the second is opened by keyring-control.sh).
# KAVRI_KEEPASSXC_SETTINGS=default keeps KeePassXC's own settings: it asks
# before every access, and holds a search until a locked database is
# unlocked. Otherwise access is granted without asking, and a search in a
# locked database answers at once (with nothing).
start_keepassxc() {
  local exposed="true"
  [[ "$no_default" == "false" ]] || exposed="false"
  if ! { make_keepassxc_database first "$exposed" && make_keepassxc_database second "$exposed"; }; then
    fail_to_start "keepassxc-cli could not make the databases"
  fi
  export KAVRI_KEEPASSXC_DATABASES="$session/home/first.kdbx:$session/home/second.kdbx"
  mkdir -p "$XDG_CONFIG_HOME/keepassxc"
  {
    printf '[General]\nConfigVersion=2\nSingleInstance=false\n[FdoSecrets]\nEnabled=true\n'
    [[ "${KAVRI_KEEPASSXC_SETTINGS:-}" == "default" ]] || printf 'ConfirmAccessItem=false\nConfirmDeleteItem=false\nUnlockBeforeSearch=false\n'
    printf 'ShowNotification=false\n[GUI]\nShowTrayIcon=false\n'
  } >"$XDG_CONFIG_HOME/keepassxc/keepassxc.ini"
  HOME="$session/home" QT_QPA_PLATFORM=offscreen keepassxc --pw-stdin "$session/home/first.kdbx" \
    <<<"$KAVRI_KEYRING_PASSWORD" >/dev/null 2>"$session/provider.log" &
  provider_pid=$!
}

# kwalletd5 with its Secret Service on; the wallets "kdewallet" (the default)
# and "other" are made and opened with the password below. Without a
# default, no wallet is made.
start_kwallet() {
  printf '[Wallet]\nEnabled=true\nFirst Use=false\nDefault Wallet=kdewallet\n[org.freedesktop.secrets]\napiEnabled=true\n' \
    >"$XDG_CONFIG_HOME/kwalletrc"
  HOME="$session/home" QT_QPA_PLATFORM=offscreen kwalletd5 </dev/null >/dev/null 2>"$session/provider.log" &
  provider_pid=$!
}

provider_ready() {
  dbus-send --session --print-reply=literal --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q true
}

# Until the provider holds the Secret Service name.
await_provider() {
  local i
  for ((i = 0; i < 500; i++)); do
    provider_ready && return 0
    kill -0 "$provider_pid" 2>/dev/null || fail_to_start "$provider stopped"
    sleep 0.02
  done
  fail_to_start "$provider did not take the Secret Service name"
}

# Until the collection that the default alias names is unlocked: KeePassXC
# takes the name before it has opened its database.
await_default_unlocked() {
  local i default
  for ((i = 0; i < 500; i++)); do
    default=$(dbus-send --session --print-reply=literal --dest=org.freedesktop.secrets /org/freedesktop/secrets \
      org.freedesktop.Secret.Service.ReadAlias string:default 2>/dev/null | tr -d ' ') || true
    if [[ "$default" == /org/freedesktop/secrets/collection/* ]] &&
       dbus-send --session --print-reply=literal --dest=org.freedesktop.secrets "$default" \
         org.freedesktop.DBus.Properties.Get string:org.freedesktop.Secret.Collection string:Locked 2>/dev/null |
       grep -q false; then
      return 0
    fi
    sleep 0.02
  done
  fail_to_start "$provider did not open its default collection"
}

case "$provider" in
  gnome-keyring) start_gnome_keyring ;;
  keepassxc) start_keepassxc ;;
  kwallet) start_kwallet ;;
esac
await_provider
export KAVRI_IN_KEYRING_SESSION=1 KAVRI_KEYRING_PROVIDER="$provider" KAVRI_KEYRING_NO_DEFAULT="$no_default"
control="$(dirname "$0")/keyring-control.sh"
if [[ "$provider" == "kwallet" && "$no_default" == "false" ]]; then
  # kwalletd5 shows as collections the wallets there are when it starts: the
  # wallets are made, then kwalletd5 starts again and opens them.
  "$control" unlock || fail_to_start "kwalletd5 did not make its wallets"
  stop_child "$provider_pid"
  start_kwallet
  await_provider
  "$control" unlock || fail_to_start "kwalletd5 did not open its wallets"
fi
echo "$provider_pid" >"$session/provider.pid"
[[ "$provider" != "keepassxc" || "$no_default" == "true" ]] || await_default_unlocked

"$@"
