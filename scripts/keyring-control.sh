#!/usr/bin/env bash
# Acts on the Secret Service provider of the session that scripts/with-keyring.sh
# started (run inside it):
#   scripts/keyring-control.sh lock            locks every collection (the Service's Lock)
#   scripts/keyring-control.sh unlock          unlocks the default one with the session's password
#   scripts/keyring-control.sh switch-default  makes another collection the default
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

case "${1:-}:$provider" in
  lock:*)
    mapfile -t paths < <(collections)
    ((${#paths[@]})) || exit 0
    secrets /org/freedesktop/secrets org.freedesktop.Secret.Service.Lock \
      "array:objpath:$(IFS=,; echo "${paths[*]}")" >/dev/null
    ;;
  unlock:gnome-keyring) gnome-keyring-daemon --unlock <<<"$KAVRI_KEYRING_PASSWORD" >/dev/null ;;
  unlock:keepassxc) keepassxc_open 0 ;;
  unlock:kwallet) kwallet_open kdewallet ;;
  switch-default:gnome-keyring)
    secrets /org/freedesktop/secrets org.freedesktop.Secret.Service.SetAlias \
      string:default objpath:/org/freedesktop/secrets/collection/session >/dev/null
    ;;
  switch-default:keepassxc) keepassxc_open 1 ;;
  switch-default:kwallet)
    kwallet_open other
    sed -i 's/^Default Wallet=.*/Default Wallet=other/' "$XDG_CONFIG_HOME/kwalletrc"
    call org.kde.kwalletd5 /modules/kwalletd5 org.kde.KWallet.reconfigure >/dev/null
    ;;
  stop:*)
    kill -TERM "$KAVRI_KEYRING_PROVIDER_PID"
    for ((i = 0; i < 250; i++)); do
      dbus-send --session --print-reply=literal --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets | grep -q true || exit 0
      sleep 0.02
    done
    echo "keyring-control: $provider still holds the Secret Service name" >&2
    exit 1
    ;;
  *)
    echo "keyring-control: no '${1:-}' for $provider (lock, unlock, switch-default, stop)" >&2
    exit 2
    ;;
esac
