#!/usr/bin/env bash
# Runs a Windows program under Wine in the prefix given first:
#   scripts/wine-run.sh PREFIX PROGRAM.exe [ARGUMENTS...]
# The Windows build's emulator (cmake/x86_64-w64-mingw32.cmake), through which
# CMake discovers the tests and ctest runs them. The prefix is made on first
# use, and a wineserver is started for it with its streams on /dev/null: one
# started by a test would keep that test's standard error open, and whoever
# reads it would wait for the server to end. The server stays a minute after
# its last program, so consecutive tests share it.
set -euo pipefail
export WINEPREFIX="$1"
shift
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win64
if [[ ! -f "$WINEPREFIX/.booted" ]]; then
  mkdir -p "$WINEPREFIX"
  (
    flock 9
    if [[ ! -f "$WINEPREFIX/.booted" ]]; then
      wineserver -p60 </dev/null >/dev/null 2>&1 || true
      wine wineboot --init </dev/null >/dev/null 2>&1
      touch "$WINEPREFIX/.booted"
    fi
  ) 9>"$WINEPREFIX.lock"
fi
# Exits at once when a server of this prefix is running already.
wineserver -p60 </dev/null >/dev/null 2>&1 || true
exec wine "$@"
