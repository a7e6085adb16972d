#!/usr/bin/env bash
# Builds the Windows package in build/windows and checks it as a packager
# would: the ZIP holds the program, the README and its documents, the program imports only
# DLLs that no copy beside it can stand in for, and it carries its manifest (resource type 24, id 1),
# without which Windows gives it the common controls that lack the task dialog.
#   scripts/check-windows-package.sh   (after scripts/build.sh windows)
set -euo pipefail
cd "$(dirname "$0")/../build/windows"
rm -f kavri-secure-helper-*-win64.zip
cpack -G ZIP >/dev/null
package=$(ls kavri-secure-helper-*-win64.zip)

contents=$(cmake -E tar tf "$package" | grep -v '/$' | sed 's|^[^/]*/||' | LC_ALL=C sort | tr '\n' ' ')
expected="README.md docs/approval-dialog-linux.png docs/approval-dialog-windows.png docs/platforms.md docs/protocol.md"
if [[ "$contents" != "$expected kavri-secure-helper.exe " ]]; then
  echo "$package holds: $contents" >&2
  exit 1
fi

# The program as shipped (stripped).
unpacked=$(mktemp -d)
trap 'rm -rf "$unpacked"' EXIT
(cd "$unpacked" && cmake -E tar xf "$OLDPWD/$package")
program=$(ls "$unpacked"/*/kavri-secure-helper.exe)
headers=$(x86_64-w64-mingw32-objdump -p "$program")
# Only DLLs that the system maps from its own directory whatever lies beside
# the program, before main runs: the Known DLLs (of every Windows 10 and
# later), ntdll, which every process has first, and comctl32, which the
# manifest binds to the system's side-by-side copy. Any other import (bcrypt.dll
# among them, which the helper opens itself from the system directory) would
# be searched for beside the program first.
system_dlls='^(advapi32|comctl32|kernel32|msvcrt|ntdll|ole32|shell32|user32)\.dll$'
imports=$(sed -n 's/^\tDLL Name: //p' <<<"$headers" | tr '[:upper:]' '[:lower:]' | sort -u)
foreign=$(grep -v -E "$system_dlls" <<<"$imports" || true)
if [[ -n "$foreign" ]]; then
  echo "kavri-secure-helper.exe imports DLLs that the system does not map from its own directory: $foreign" >&2
  exit 1
fi
resources=$(sed -n '/The .rsrc Resource Directory section/,$p' <<<"$headers")
manifest=$(grep -A2 -E 'Entry: ID: 0x000018,' <<<"$resources" || true)
if ! grep -q -E 'Entry: ID: 0x000001,' <<<"$manifest"; then
  echo "kavri-secure-helper.exe carries no manifest" >&2
  exit 1
fi
if ! grep -a -c 'Microsoft.Windows.Common-Controls' "$program" >/dev/null; then
  echo "kavri-secure-helper.exe's manifest does not ask for the common controls" >&2
  exit 1
fi
echo "package: $package holds the program, the README and its documents; imports only $(tr "\n" " " <<<"$imports")and carries its manifest"
