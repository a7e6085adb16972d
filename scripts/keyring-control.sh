#!/usr/bin/env bash
# Acts on the Secret Service provider of the session that scripts/with-keyring.sh
# started (run inside it):
#   scripts/keyring-control.sh lock            locks every collection (the Service's Lock)
#   scripts/keyring-control.sh unlock          unlocks the default one with the session's password
#   scripts/keyring-control.sh switch-default  makes another collection the default
#   scripts/keyring-control.sh refuse-prompts  dismisses every prompt the provider shows, as a person who
#                                              cancels it, until it is stopped
#   scripts/keyring-control.sh stop            stops the provider; it answers nothing afterwards
# Exits 2 for an action the provider has no way to do.
set -euo pipefail

if [[ "${KAVRI_IN_KEYRING_SESSION:-}" != "1" ]]; then
  echo "keyring-control: not inside a session of scripts/with-keyring.sh" >&2
  exit 2
fi
provider="$KAVRI_KEYRING_PROVIDER"

# A method call on the session bus; the reply is printed.
call() {
  local destination="$1" path="$2" method="$3"
  shift 3
  dbus-send --session --print-reply --reply-timeout=20000 --dest="$destination" "$path" "$method" "$@"
}
secrets() { call org.freedesktop.secrets "$@"; }

# The object paths of the Service's Collections, one a line.
collections() {
  secrets /org/freedesktop/secrets org.freedesktop.DBus.Properties.Get \
    string:org.freedesktop.Secret.Service string:Collections | sed -n 's/.*object path "\(.*\)".*/\1/p'
}

is_locked() {
  secrets "$1" org.freedesktop.DBus.Properties.Get string:org.freedesktop.Secret.Collection string:Locked |
    grep -q 'boolean true'
}

# kwalletd5 opens (and creates) a wallet with the key that pam_kwallet would
# derive from the password; any 56 bytes, the same each time, do.
kwallet_open() {
  local bytes
  bytes=$(printf '%s' "$KAVRI_KEYRING_PASSWORD" | sha512sum | head -c 112 | sed 's/../0x&,/g; s/,$//')
  call org.kde.kwalletd5 /modules/kwalletd5 org.kde.KWallet.pamOpen string:"$1" array:byte:"$bytes" int32:0 >/dev/null
}

keepassxc_open() {
  local databases
  IFS=: read -r -a databases <<<"$KAVRI_KEEPASSXC_DATABASES"
  call org.keepassxc.KeePassXC.MainWindow /keepassxc org.keepassxc.KeePassXC.MainWindow.openDatabase \
    string:"${databases[$1]}" string:"$KAVRI_KEYRING_PASSWORD" string: >/dev/null
}

name_owned() {
  dbus-send --session --print-reply=literal --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets | grep -q true
}

# The provider's process (its pid kept in the session's directory) ends and
# the Secret Service name is free.
stop_provider() {
  local i
  kill -TERM "$(cat "$KAVRI_KEYRING_SESSION/provider.pid")" 2>/dev/null || true
  for ((i = 0; i < 250; i++)); do
    name_owned || return 0
    sleep 0.02
  done
  echo "keyring-control: $provider still holds the Secret Service name" >&2
  exit 1
}

case "${1:-}:$provider" in
  lock:*)
    # The collections that say they are unlocked (kwalletd5 refuses to lock
    # a wallet's collection that no client has unlocked); gnome-keyring's
    # session collection, in memory only, is never locked.
    paths=()
    for path in $(collections); do
      [[ "$path" != */collection/session ]] || continue
      is_locked "$path" || paths+=("$path")
    done
    ((${#paths[@]})) || exit 0
    reply=$(secrets /org/freedesktop/secrets org.freedesktop.Secret.Service.Lock \
      "array:objpath:$(IFS=,; echo "${paths[*]}")")
    # KeePassXC locks through a prompt, which completes without asking.
    prompt=$(sed -n 's/^ *object path "\(.*\/prompt\/.*\)"$/\1/p' <<<"$reply")
    [[ -z "$prompt" ]] || secrets "$prompt" org.freedesktop.Secret.Prompt.Prompt string: >/dev/null
    for ((i = 0; i < 250; i++)); do
      unlocked=false
      for path in "${paths[@]}"; do
        is_locked "$path" || unlocked=true
      done
      [[ "$unlocked" == "true" ]] || exit 0
      sleep 0.02
    done
    echo "keyring-control: $provider did not lock every collection" >&2
    exit 1
    ;;
  unlock:gnome-keyring)
    # Unlocking would ask for the password through a prompter, which this
    # session does not have: the daemon's own interface takes the password
    # instead, sent on the connection of a plain session opened for it.
    # (The daemon was given the password on standard input, the line's end included.)
    /usr/bin/python3 - "$KAVRI_KEYRING_PASSWORD"$'\n' <<'PYTHON'
import sys
import dbus
bus = dbus.SessionBus()
service = bus.get_object("org.freedesktop.secrets", "/org/freedesktop/secrets")
_, session = service.OpenSession("plain", dbus.String("", variant_level=1),
                                 dbus_interface="org.freedesktop.Secret.Service")
secret = (session, dbus.ByteArray(b""), dbus.ByteArray(sys.argv[1].encode()), "text/plain")
service.UnlockWithMasterPassword("/org/freedesktop/secrets/collection/login", secret,
                                 dbus_interface="org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface")
PYTHON
    ;;
  unlock:keepassxc) keepassxc_open 0 ;;
  # The second wallet, which switch-default names the default, is opened too.
  unlock:kwallet) kwallet_open kdewallet && kwallet_open other ;;
  switch-default:gnome-keyring)
    secrets /org/freedesktop/secrets org.freedesktop.Secret.Service.SetAlias \
      string:default objpath:/org/freedesktop/secrets/collection/session >/dev/null
    ;;
  switch-default:keepassxc) keepassxc_open 1 ;;
  switch-default:kwallet)
    sed -i 's/^Default Wallet=.*/Default Wallet=other/' "$XDG_CONFIG_HOME/kwalletrc"
    call org.kde.kwalletd5 /modules/kwalletd5 org.kde.KWallet.reconfigure >/dev/null
    ;;
  refuse-prompts:*)
    while true; do
      nodes=$(secrets /org/freedesktop/secrets/prompt org.freedesktop.DBus.Introspectable.Introspect 2>/dev/null |
        sed -n 's/.*<node name="\([^"]*\)".*/\1/p') || true
      for node in $nodes; do
        secrets "/org/freedesktop/secrets/prompt/$node" org.freedesktop.Secret.Prompt.Dismiss >/dev/null 2>&1 || true
      done
      sleep 0.1
    done
    ;;
  stop:*) stop_provider ;;
  *)
    echo "keyring-control: no '${1:-}' for $provider (lock, unlock, switch-default, refuse-prompts, stop)" >&2
    exit 2
    ;;
esac
