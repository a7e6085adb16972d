#!/usr/bin/env bash
# Builds the helper and runs the whole test suite: the default build, then the
# tests that start the helper once more with every helper under valgrind
# memcheck, then the same suite under AddressSanitizer and
# UndefinedBehaviorSanitizer; each inside a private D-Bus session with a real
# gnome-keyring.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

scripts/build.sh default
scripts/with-keyring.sh ctest --preset default -j2

# Any memcheck report (an invalid access, an uninitialised value, a definite
# leak) fails the run. Each helper writes its own log, which holds a report
# only if valgrind found something (a helper started with standard output
# closed may write its line there). Left out: the approval launch tests, since
# valgrind runs posix_spawn as a fork and cannot pass a failed exec back.
logs=$(mktemp -d)
KAVRI_HELPER_WRAPPER="valgrind -q --error-exitcode=97 --leak-check=full --show-leak-kinds=definite
  --errors-for-leak-kinds=definite --num-callers=50 --suppressions=$PWD/tests/support/valgrind.supp --log-file=$logs/%p.log" \
  scripts/with-keyring.sh ctest --preset default -j2 -L process -E '^ApproveAction\.'
reports=$(grep -l -E '^==[0-9]+==' "$logs"/* || true)
echo "valgrind memcheck: $(find "$logs" -type f | wc -l) helper runs, $(grep -c . <<<"$reports" || true) with reports"
if [[ -n "$reports" ]]; then
  cat $reports
  exit 1
fi
rm -rf "$logs"

scripts/build.sh asan
scripts/with-keyring.sh ctest --preset asan -j2
