#!/usr/bin/env bash
# Runs a Windows program under Wine in the prefix given first:
#   scripts/wine-run.sh PREFIX PROGRAM.exe [ARGUMENTS...]
# The Windows build's emulator (cmake/x86_64-w64-mingw32.cmake), through which
# CMake discovers the tests and ctest runs them. When no wineserver serves the
# prefix yet, one is started and the session booted (the prefix made on first
# use) with their streams on /dev/null, before the program: a server or a
# session process that a test program started would keep that program's
# standard error open, and whoever reads it would wait for them to end. The
# server stays a minute after its last program, so consecutive tests share it.
set -euo pipefail
export WINEPREFIX="$1"
shift
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win64
mkdir -p "$WINEPREFIX"
(
  flock 9
  # Fails, at once, when a server of this prefix is running already.
  # Neither the server nor the session processes keep the lock's descriptor.
  if wineserver -p60 </dev/null >/dev/null 2>&1 9>&-; then
    wine wineboot </dev/null >/dev/null 2>&1 9>&-
  fi
) 9>"$WINEPREFIX.lock"
exec wine "$@"
