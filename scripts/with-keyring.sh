#!/usr/bin/env bash
# Runs a command inside a private D-Bus session with an unlocked gnome-keyring
# (the Secret Service), under a throwaway HOME for the keyring's own files.
# The real session bus and keyring of the user are never touched.
set -euo pipefail

if [[ "${KAVRI_IN_KEYRING_SESSION:-}" != "1" ]]; then
  # On a clean machine the bus, the keyring and secret-tool come with the project's packages.
  if ! command -v dbus-run-session >/dev/null || ! command -v gnome-keyring-daemon >/dev/null ||
     ! command -v secret-tool >/dev/null; then
    "$(dirname "$0")/install-deps.sh"
  fi
  export KAVRI_IN_KEYRING_SESSION=1
  exec dbus-run-session -- "$0" "$@"
fi

keyring_home=$(mktemp -d)
trap 'rm -rf "$keyring_home"' EXIT
export XDG_DATA_HOME="$keyring_home/data" XDG_CONFIG_HOME="$keyring_home/config" XDG_RUNTIME_DIR="$keyring_home/run"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
HOME="$keyring_home" eval "$(printf 'test-keyring' | HOME="$keyring_home" gnome-keyring-daemon --unlock --components=secrets --daemonize)"
export GNOME_KEYRING_CONTROL
"$@"
