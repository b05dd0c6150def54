#!/bin/sh
# Installs, with apt-get, only the Debian packages the build and tests need
# that are not installed yet. Safe to run again.
set -eu
# Build and tests; ReplayGain; the GStreamer element; the Python module;
# batch encoding over a cluster.
PACKAGES="cmake g++ make pkg-config libgtest-dev libgmock-dev libmpg123-dev
  libmad0-dev mp3val libflac-dev libtag1-dev libebur128-dev
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev gstreamer1.0-tools gstreamer1.0-plugins-base
  python3-dev python3-pybind11 python3-pytest python3-numpy
  python3-distributed python3-dask python3-scipy"
missing=""
for p in $PACKAGES; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done
[ -z "$missing" ] && exit 0
echo "install-deps: installing$missing" >&2
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq || true
$SUDO apt-get install -y -qq --no-install-recommends $missing
