#!/usr/bin/env bash
# Installs the Debian packages that building, testing and running the helper
# need, when any of them is missing. Safe to run again.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config
  libssl-dev                                   # libcrypto: AES-256-GCM
  libfast-float-dev                            # exact decimal-to-double conversion in the JSON reader
  libsecret-1-dev libsecret-tools              # the Secret Service client; secret-tool for tests
  gnome-keyring dbus dbus-bin                  # a real Secret Service for the tests
  libgtest-dev libgmock-dev libbenchmark-dev   # tests and benchmarks
  clang libclang-rt-14-dev                     # fuzzers
  valgrind strace                              # memcheck and crash tests of the built helper
  zenity xvfb xdotool                          # the Linux approval dialog; its tests on a virtual display
)
if [[ "${1:-}" == "--bench" ]]; then
  packages+=(hyperfine rapidjson-dev nlohmann-json3-dev libsimdjson-dev strace time)
fi
if [[ "${1:-}" == "--screenshot" ]]; then
  packages+=(imagemagick)  # import: a picture of the virtual display
fi

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}" >&2
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
fi
