#!/usr/bin/env bash
# Builds the helper and runs it on a sample sequence of requests, one process
# per request, against a throwaway HOME and a private keyring session.
# It installs only what building and running the helper needs, and builds the
# helper alone (the helper preset).
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ "${KAVRI_IN_KEYRING_SESSION:-}" != "1" ]]; then
  scripts/install-deps.sh run
  scripts/build.sh helper >/dev/null
  exec scripts/with-keyring.sh "$0" "$@"
fi

helper="$PWD/build/helper/kavri-secure-helper"
# The store goes to $HOME/.local/share/Kavri: XDG_DATA_HOME, which the keyring
# session sets for its own files, is not the helper's.
unset XDG_DATA_HOME
HOME=$(mktemp -d)
export HOME
trap 'rm -rf "$HOME"' EXIT
send() {
  printf '> %s\n' "$1"
  printf '%s' "$1" | "$helper"
}
send '{"action":"read_state"}'
send '{"action":"compare_and_swap","expected_revision":0,"state":{"connections":{"home":{"host":"example.org","port":443}},"schemaVersion":1}}'
send '{"action":"read_state"}'
send '{"action":"compare_and_swap","expected_revision":0,"state":{}}'
send '{"action":"delete_state","expected_revision":1}'
send '{"action":"read_state"}'
send '{"action":"approve","title":"Kavri","message":"Allow the connection?"}'
send '{"action":"read_state",}'
