#!/usr/bin/env bash
# Builds the helper and runs the whole test suite in every build CI checks:
#   default   the suite, then the tests that start the helper once more with
#             every helper under valgrind memcheck
#   asan      the suite under AddressSanitizer and UndefinedBehaviorSanitizer
#   libcxx    the suite built by clang with libc++
#   portable  the suite with the JSON vector-instruction fast paths compiled out
#   release   the suite in a Release build; its Debian package is built,
#             installed, run once and removed
#   aarch64   a cross build whose tests that need no keyring run under qemu-user
# Warnings are errors in all of them. The suites run inside a private D-Bus
# session with a real gnome-keyring.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

as_root() {
  if [[ $(id -u) -eq 0 ]]; then "$@"; else sudo "$@"; fi
}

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

scripts/build.sh libcxx
scripts/with-keyring.sh ctest --preset libcxx -j2

scripts/build.sh portable
scripts/with-keyring.sh ctest --preset portable -j2

scripts/build.sh release
scripts/with-keyring.sh ctest --preset release -j2

# The package: what it declares, and one read of an empty store by the
# installed helper in a throwaway HOME.
(cd build/release && cpack -G DEB >/dev/null)
package=$(ls build/release/kavri-secure-helper_*.deb)
dpkg-deb --field "$package" Package Version Depends Recommends
as_root dpkg -i "$package" >/dev/null
trap 'as_root dpkg -r kavri-secure-helper >/dev/null' EXIT
package_home=$(mktemp -d)
answer=$(printf '{"action":"read_state"}' | HOME="$package_home" scripts/with-keyring.sh /usr/libexec/kavri/kavri-secure-helper)
rm -rf "$package_home"
expected='{"ok":true,"result":{"state":{"apiSnapshots":{},"connections":{},"revision":0,"schemaVersion":1,"workspacePolicies":{}}}}'
if [[ "$answer" != "$expected" ]]; then
  echo "the installed helper answered: $answer" >&2
  exit 1
fi
as_root dpkg -r kavri-secure-helper >/dev/null
trap - EXIT
echo "package: installed, read the default document, removed"

scripts/build.sh aarch64
ctest --preset aarch64 -j2
