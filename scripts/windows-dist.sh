#!/bin/sh
# Stages the Windows build for its users:
#   scripts/windows-dist.sh BUILD_WINDOWS
# gives BUILD_WINDOWS/dist/KrelCom-VERSION-win64/ (and a .zip of it when zip
# is installed): bin/KrelCom.dll and the sample client c_client.exe,
# include/krelcom/*.h, lib/KrelCom.def and the import library KrelCom.lib,
# examples/c_client.c and README.txt (README.md's "Using KrelCom on Windows").
set -eu
[ $# -eq 1 ] || { echo "usage: $0 BUILD_WINDOWS" >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/.." && pwd)
bw=$(cd "$1" && pwd)
version=$(sed -n 's/^#define KRELCOM_VERSION "\(.*\)"$/\1/p' "$bw/generated/krelcom/version.h")
[ -n "$version" ] || { echo "windows-dist: no version in $bw/generated/krelcom/version.h" >&2; exit 1; }
name="KrelCom-$version-win64"
dist="$bw/dist/$name"
rm -rf "$dist" "$bw/dist/$name.zip"
mkdir -p "$dist/bin" "$dist/include/krelcom" "$dist/lib" "$dist/examples"
cp "$bw/KrelCom.dll" "$bw/c_client.exe" "$dist/bin/"
cp "$src"/include/krelcom/*.h "$dist/include/krelcom/"
cp "$src/krelcom/win32/KrelCom.def" "$bw/KrelCom.lib" "$dist/lib/"
cp "$src/examples/c_client.c" "$dist/examples/"
# The README section, up to the next section of the same level; CRLF for
# Windows editors.
awk '/^## Using KrelCom on Windows/ { on = 1 } on && /^## / && !/Using KrelCom on Windows/ { exit }
  on { sub(/\r$/, ""); printf "%s\r\n", $0 }' "$src/README.md" >"$dist/README.txt"
[ -s "$dist/README.txt" ] || { echo "windows-dist: README.md has no Windows section" >&2; exit 1; }
if command -v zip >/dev/null 2>&1; then
  (cd "$bw/dist" && zip -qr "$name.zip" "$name")
  echo "windows-dist: $dist and $bw/dist/$name.zip"
else
  echo "windows-dist: $dist (no zip tool: the folder only)"
fi
