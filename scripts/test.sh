#!/usr/bin/env bash
# Builds the helper and runs the whole test suite: the default build, then the
# same suite under AddressSanitizer and UndefinedBehaviorSanitizer, each inside
# a private D-Bus session with a real gnome-keyring.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
for preset in default asan; do
  scripts/build.sh "$preset"
  scripts/with-keyring.sh ctest --preset "$preset" -j2
done
