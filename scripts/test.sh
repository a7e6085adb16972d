#!/usr/bin/env bash
# Checks the style, then builds the helper and runs the whole test suite in
# every build CI checks, one stage per CMake preset, in this order:
#   style     every C and C++ file as .clang-format lays it out, and every
#             shell script clean under shellcheck; nothing is built
#   default   the suite, then the tests that start the helper once more with
#             every helper under valgrind memcheck
#   providers the default build's helper against each Secret Service provider
#             (gnome-keyring, KeePassXC, kwalletd5), every case in a private
#             session of its own (scripts/with-keyring.sh --provider)
#   asan      the suite under AddressSanitizer and UndefinedBehaviorSanitizer
#   libcxx    the suite built by clang with libc++
#   portable  the suite with the JSON vector-instruction fast paths compiled out
#   release   the suite in a Release build; then its Debian package, unpacked
#             into a throwaway directory: the helper in it is run once, and
#             what the package depends on has to be installable
#   aarch64   a cross build whose suite runs under qemu-user
#   windows   a Windows cross build (mingw-w64) whose suite runs under Wine,
#             the approval dialog's on a virtual display; then its ZIP package
#             is built and checked
# Warnings are errors in all of them. The suites run inside a private D-Bus
# session with a real gnome-keyring; those on Linux show the approval dialog
# on a virtual X display and in a headless Wayland session. Prints each stage's time and the total.
#   scripts/test.sh [STAGE...]   (none: every stage)
set -euo pipefail
cd "$(dirname "$0")/.."

stages=(style default providers asan libcxx portable release aarch64 windows)
# The scripts/install-deps.sh profiles a stage needs besides run and test:
# every native suite on Linux runs the dialog's tests in a Wayland session.
declare -A stage_profiles=([default]=wayland [providers]=providers [asan]=wayland [libcxx]=wayland
  [portable]=wayland [release]=wayland [aarch64]=cross [windows]=windows)

scratch=$(mktemp -d)
timings=()
current=""

# Seconds as minutes and seconds.
duration() { printf '%d:%02d' $(($1 / 60)) $(($1 % 60)); }

summary() {
  local status=$? line
  rm -rf "$scratch"
  ((${#timings[@]})) || [[ -n "$current" ]] || exit "$status"
  echo "== times"
  for line in "${timings[@]}"; do
    printf '%-10s %s\n' "${line% *}" "$(duration "${line##* }")"
  done
  [[ -z "$current" ]] || printf '%-10s %s (failed)\n' "$current" "$(duration $((SECONDS - current_start)))"
  printf '%-10s %s\n' total "$(duration "$SECONDS")"
  exit "$status"
}
trap summary EXIT

# Runs one step under a name and keeps its time.
timed() {
  local name="$1"
  shift
  current="$name" current_start=$SECONDS
  echo "== $name"
  "$@"
  timings+=("$name $((SECONDS - current_start))")
  current=""
}

# Tests read nothing from the terminal or whatever stream the run was given.
# A test that hangs fails when its preset's time limit is up. The tests of
# each provider are the providers stage's.
suite() {
  scripts/build.sh "$1"
  scripts/with-keyring.sh ctest --preset "$1" -j2 -LE providers </dev/null
}

# Any memcheck report (an invalid access, an uninitialised value, a definite
# leak) fails the run. Each helper writes its own log, which holds a report
# only if valgrind found something (a helper started with standard output
# closed may write its line there). Left out: the approval launch tests, since
# valgrind runs posix_spawn as a fork and cannot pass a failed exec back. The
# dialog's tests on a display carry no "process" label: their helper runs GTK
# in its own process, and under valgrind it would miss the display's time bound
# and the first second's timing.
memcheck() {
  local logs="$scratch/memcheck" reports
  # A test that runs the helper as another user (nobody) has its valgrind
  # write the log here too.
  mkdir -p "$logs"
  chmod 0711 "$scratch" && chmod 1777 "$logs"
  KAVRI_HELPER_WRAPPER="valgrind -q --error-exitcode=97 --leak-check=full --show-leak-kinds=definite
    --errors-for-leak-kinds=definite --num-callers=50 --suppressions=$PWD/tests/support/valgrind.supp --log-file=$logs/%p.log" \
    scripts/with-keyring.sh ctest --preset default -j2 -L process \
    -E '^ApproveAction\.' </dev/null
  reports=$(grep -l -E '^==[0-9]+==' "$logs"/* || true)
  echo "valgrind memcheck: $(find "$logs" -type f | wc -l) helper runs, $(grep -c . <<<"$reports" || true) with reports"
  if [[ -n "$reports" ]]; then
    xargs -d '\n' cat <<<"$reports"
    return 1
  fi
}

# The package, without installing it: what it declares; the helper unpacked
# from it reads an empty store in a throwaway HOME; and apt finds what it
# depends on (a simulated installation).
check_package() {
  local package root="$scratch/package-root" answer expected
  rm -f build/release/kavri-secure-helper_*.deb
  (cd build/release && cpack -G DEB >/dev/null)
  package=$(echo build/release/kavri-secure-helper_*.deb)
  dpkg-deb --field "$package" Package Version Depends Recommends
  dpkg-deb -x "$package" "$root"
  mkdir -p "$scratch/package-home"
  answer=$(printf '{"action":"read_state"}' |
    HOME="$scratch/package-home" scripts/with-keyring.sh "$root/usr/libexec/kavri/kavri-secure-helper")
  expected='{"ok":true,"result":{"state":{"apiSnapshots":{},"connections":{},"revision":0,"schemaVersion":1,"workspacePolicies":{}}}}'
  if [[ "$answer" != "$expected" ]]; then
    echo "the packaged helper answered: $answer" >&2
    return 1
  fi
  if ! apt-get install --simulate --no-install-recommends "$PWD/$package" >"$scratch/apt.log" 2>&1; then
    cat "$scratch/apt.log" >&2
    echo "the package's dependencies cannot be installed" >&2
    return 1
  fi
  echo "package: the unpacked helper read the default document; its dependencies can be installed"
}

# The sources as .clang-format lays them out (to apply it: clang-format -i on
# the same files) and the shell scripts, this one included, under shellcheck.
stage_style() {
  local -a sources shell_scripts
  mapfile -t sources < <(find src tests bench fuzz -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.c' \) | sort)
  clang-format --dry-run -Werror "${sources[@]}"
  mapfile -t shell_scripts < <(find scripts tests bench -type f -name '*.sh' | sort)
  shellcheck "${shell_scripts[@]}" .ci/run
  echo "style: ${#sources[@]} C and C++ files as .clang-format lays them out;" \
    "${#shell_scripts[@]} shell scripts and .ci/run clean under shellcheck"
}
stage_default() {
  suite default
  memcheck
}
# Each test starts the session of its provider. A case that fails is run once
# more, in a session of its own: kwalletd5 now and then loses the encrypted
# session libsecret opened with it when the machine is loaded, which is the
# keyring's fault and not the helper's; a fault of the helper fails twice.
stage_providers() {
  scripts/build.sh default
  ctest --preset default -j2 -L providers --repeat until-pass:2 </dev/null
}
stage_asan() { suite asan; }
stage_libcxx() { suite libcxx; }
stage_portable() { suite portable; }
stage_release() {
  suite release
  check_package
}
stage_aarch64() { suite aarch64; }
# The Wine prefix lives in the build directory; the wineserver that the first
# test program starts is stopped with the stage.
stage_windows() {
  scripts/build.sh windows
  ctest --preset windows -j2 </dev/null
  WINEPREFIX="$PWD/build/windows/wine-prefix" wineserver -k 2>/dev/null || true
  scripts/check-windows-package.sh
}

chosen=("$@")
((${#chosen[@]})) || chosen=("${stages[@]}")
profiles=(run test)
for stage in "${chosen[@]}"; do
  if [[ " ${stages[*]} " != *" $stage "* ]]; then
    echo "test.sh: no stage '$stage' (${stages[*]})" >&2
    exit 2
  fi
  read -r -a needed <<<"${stage_profiles[$stage]:-}"
  profiles+=("${needed[@]}")
done

timed packages scripts/install-deps.sh "${profiles[@]}"
for stage in "${chosen[@]}"; do
  timed "$stage" "stage_$stage"
done
