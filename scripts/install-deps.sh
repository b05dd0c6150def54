#!/bin/sh
# Installs, with apt-get, only the Debian packages the build and tests need
# that are not installed yet. Safe to run again. With the argument `quality`
# it also installs what `make quality` needs to build its corpus (decode Ogg
# Vorbis, render MIDI files).
set -eu
# Build and tests (clang for make ubsan and make fuzz); ReplayGain; the
# GStreamer element; the Python module; the quality meter (numpy, and
# matplotlib for its plots); the Windows cross build; the web package
# (emscripten) and its browser tests (firefox-esr, without its recommended
# codec libraries: every install here takes no recommends); batch encoding
# over a cluster (Dask).
PACKAGES="cmake g++ clang make pkg-config libgtest-dev libgmock-dev libmpg123-dev
  libmad0-dev mp3val libflac-dev libtag1-dev libebur128-dev
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev gstreamer1.0-tools gstreamer1.0-plugins-base
  python3-dev python3-pybind11 python3-pytest python3-numpy python3-matplotlib
  g++-mingw-w64-x86-64-posix googletest emscripten firefox-esr
  python3-distributed python3-dask python3-scipy"
if [ "${1:-}" = quality ]; then
  PACKAGES="$PACKAGES timidity fluid-soundfont-gm libvorbisfile3"
fi
missing=""
for p in $PACKAGES; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
if [ -n "$missing" ]; then
  echo "install-deps: installing$missing" >&2
  $SUDO apt-get update -qq || true
  $SUDO apt-get install -y -qq --no-install-recommends $missing
fi
# Wine runs the Windows build's tests. Where the project's machines provide
# install-wine, it installs Wine without the sound-library chain that must
# not be on them; elsewhere Debian's wine64 as it is.
if [ ! -x /usr/lib/wine/wine64 ]; then
  here=$(cd "$(dirname "$0")" && pwd)
  if [ -x "$here/../../shared/tools/install-wine" ]; then
    "$here/../../shared/tools/install-wine" >/dev/null
  else
    $SUDO apt-get install -y -qq --no-install-recommends wine64
  fi
fi
