#!/usr/bin/env bash
# Installs the Debian packages of the named profiles that are missing. Safe to
# run again; installs nothing when all are there.
#   scripts/install-deps.sh [PROFILE...]   (none: run)
# Profiles:
#   run         build the helper and run it in a private keyring session (scripts/demo.sh)
#   test        what the test suites add: GoogleTest, the libc++ build, valgrind,
#               strace, the dialog on a virtual display, the Debian package, ccache,
#               the style checks (clang-format, shellcheck), the reference client's
#               and the guide's script's tests (python3, jq)
#   wayland     the dialog's tests in a Wayland session: sway (headless), wtype, GTK 3
#   providers   the other Secret Service providers the tests run the helper
#               against (scripts/with-keyring.sh --provider): KeePassXC, kwalletd5
#   cross       the aarch64 cross build and qemu-user to run it; the only profile
#               that adds a package architecture (arm64)
#   fuzz        the libFuzzer targets (clang)
#   bench       the benchmarks and the libraries they compare against
#   screenshot  the picture of the approval dialog
#   windows     the mingw-w64 build and wine to run it, on a virtual display
set -euo pipefail

profile_packages() {
  case "$1" in
    run)
      echo g++ cmake ninja-build pkg-config
      echo libgcrypt20-dev            # libgcrypt: AES-256-GCM on Linux
      echo libfast-float-dev          # exact decimal-to-double conversion in the JSON reader
      echo libsecret-1-dev            # the Secret Service client's headers (opened at run time)
      echo libgtk-3-dev               # the approval dialog's headers on Linux (GTK is opened at run time)
      echo gnome-keyring dbus-daemon dbus-bin  # a private Secret Service (scripts/with-keyring.sh)
      ;;
    test)
      echo libgtest-dev libgmock-dev googletest  # GoogleTest; its sources for the libc++ and cross builds
      echo libsecret-tools            # secret-tool: items planted and inspected by the tests
      echo libssl-dev                 # libcrypto: the cipher of the libc++ and cross builds
      echo clang libc++-dev libc++abi-dev  # the libc++ build
      echo valgrind strace            # memcheck and crash tests of the built helper
      echo libgtk-3-0 xvfb xdotool    # the Linux approval dialog; its tests on a virtual display
      echo python3 jq                 # the dialog tests' window closer and display relay; the reference
                                      # client's tests; the guide's script
      echo dpkg-dev file              # the Debian package (dpkg-shlibdeps)
      echo ccache                     # the compiler launcher: a second run rebuilds little
      echo clang-format shellcheck    # the style stage: the code's layout, the shell scripts' lint
      ;;
    wayland)
      echo sway wtype                 # the compositor, its IPC client (swaymsg), keys typed from a virtual keyboard
      echo libgtk-3-0                 # the dialog's toolkit at run time
      ;;
    providers)
      echo keepassxc                  # KeePassXC and keepassxc-cli, which makes its databases
      echo libqca-qt5-2-plugins       # KeePassXC's Secret Service session encryption
      echo libkf5wallet-bin           # kwalletd5
      echo python3-dbus               # gnome-keyring unlocked with its password (scripts/keyring-control.sh)
      ;;
    cross)
      # libsecret's and libgcrypt's development packages cannot be installed
      # for arm64 beside the host's: libsecret's headers come from the host,
      # its run-time library (which brings libgcrypt's) from arm64, and the
      # cross build's cipher is on libcrypto.
      echo g++-aarch64-linux-gnu qemu-user
      echo libssl-dev:arm64 libglib2.0-dev:arm64 libc6:arm64 libstdc++6:arm64 libsecret-1-0:arm64
      echo libgtk-3-0:arm64           # the arm64 helper's dialog, opened at run time (the guide's approve answers)
      ;;
    fuzz)
      echo clang libclang-rt-14-dev
      ;;
    bench)
      echo libbenchmark-dev rapidjson-dev nlohmann-json3-dev libsimdjson-dev libssl-dev
      echo hyperfine strace time python3 libsecret-tools
      ;;
    screenshot)
      echo libgtk-3-0 xvfb xdotool imagemagick  # import: a picture of the virtual display
      ;;
    windows)
      echo g++-mingw-w64-x86-64-posix wine wine64 libgnutls30 xvfb xdotool
      echo python3                    # the dialog tests close its window as a window manager does
      ;;
    *)
      echo "install-deps: unknown profile '$1' (run, test, wayland, providers, cross, fuzz, bench, screenshot, windows)" >&2
      return 1
      ;;
  esac
}

profiles=("$@")
((${#profiles[@]})) || profiles=(run)
packages=()
for profile in "${profiles[@]}"; do
  listed=$(profile_packages "$profile" | sed 's/#.*//')
  read -r -a named <<<"$(tr '\n' ' ' <<<"$listed")"
  packages+=("${named[@]}")
done

# A name without an architecture means this machine's (a package for every
# architecture has none).
native=$(dpkg --print-architecture)
missing=()
for p in "${packages[@]}"; do
  qualified="$p"
  [[ "$p" == *:* ]] || qualified="$p:$native"
  status=$(dpkg-query -W -f='${Status}' "$qualified" 2>/dev/null || dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
((${#missing[@]})) || exit 0

echo "Installing: ${missing[*]}" >&2
as_root() {
  if [[ $(id -u) -eq 0 ]]; then "$@"; else sudo "$@"; fi
}
# Only the cross profile names packages of another architecture.
for p in "${missing[@]}"; do
  [[ "$p" == *:* ]] || continue
  arch="${p##*:}"
  if [[ "$arch" != "$native" ]] && ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
    as_root dpkg --add-architecture "$arch"
  fi
done
as_root apt-get update -qq
as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
  -o DPkg::Lock::Timeout=600 "${missing[@]}" >&2
