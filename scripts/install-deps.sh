#!/usr/bin/env bash
# Installs the Debian packages that building, testing and running the helper
# need, when any of them is missing. Safe to run again.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config
  libgcrypt20-dev                              # libgcrypt: AES-256-GCM on Linux
  libssl-dev                                   # libcrypto: AES-256-GCM in the libcrypto builds and benchmarks
  libfast-float-dev                            # exact decimal-to-double conversion in the JSON reader
  libsecret-1-dev libsecret-tools              # the Secret Service client; secret-tool for tests
  gnome-keyring dbus dbus-bin                  # a real Secret Service for the tests
  libgtest-dev libgmock-dev libbenchmark-dev   # tests and benchmarks
  clang libclang-rt-14-dev                     # fuzzers
  valgrind strace                              # memcheck and crash tests of the built helper
  zenity xvfb xdotool                          # the Linux approval dialog; its tests on a virtual display
  libc++-dev libc++abi-dev googletest          # the libc++ build, with GoogleTest from its sources
  dpkg-dev file                                # the Debian package (dpkg-shlibdeps)
  # The aarch64 cross build and qemu-user to run its tests. libsecret's own
  # development package cannot be installed for arm64 beside the host's; its
  # headers come from the host's, glib's and libcrypto's from arm64. Nor can
  # libgcrypt's: that build's cipher is on libcrypto.
  g++-aarch64-linux-gnu qemu-user
  libssl-dev:arm64 libglib2.0-dev:arm64 libc6:arm64 libstdc++6:arm64
)
if [[ "${1:-}" == "--bench" ]]; then
  packages+=(hyperfine rapidjson-dev nlohmann-json3-dev libsimdjson-dev strace time)
fi
if [[ "${1:-}" == "--screenshot" ]]; then
  packages+=(imagemagick)  # import: a picture of the virtual display
fi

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
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}" >&2
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  if [[ " ${missing[*]}" == *:arm64* ]] && ! dpkg --print-foreign-architectures | grep -qx arm64; then
    "${sudo_cmd[@]}" dpkg --add-architecture arm64
  fi
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends \
    -o DPkg::Lock::Timeout=600 "${missing[@]}" >&2
fi
