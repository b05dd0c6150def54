#!/bin/sh
# Speed of this tree against another commit: builds the commit given (an
# exported copy) once with its own `make build`, the build that commit
# installs, into BASES/base-<commit>, then lets encode_compare run the two
# command-line encoders on the same input in alternation and print the ratios.
#   bench-compare.sh BUILD REF [ROUNDS] [BASES]
# BUILD is this tree's build (its krelenc and encode_compare). CPU=K pins
# every encode to processor K (both sides alike).
set -eu
BUILD=${1:?build directory}
REF=${2:?commit to compare against}
ROUNDS=${3:-5}
BASES=${4:-build-bench}
JOBS=${JOBS:-4}
SRC=$(cd "$(dirname "$0")/.." && pwd)
COMMIT=$(git -C "$SRC" rev-parse --short "$REF^{commit}")
mkdir -p "$BASES"
BASE="$(cd "$BASES" && pwd)/base-$COMMIT"
if [ ! -x "$BASE/build/krelenc" ]; then
  rm -rf "$BASE"
  mkdir -p "$BASE/src"
  git -C "$SRC" archive "$COMMIT" | tar -x -C "$BASE/src"
  # The cache seeded without tests; the commit's own `make build` keeps that.
  cmake -S "$BASE/src" -B "$BASE/build" -DKREL_TESTS=OFF >/dev/null
  make -C "$BASE/src" build BUILD="$BASE/build" JOBS="$JOBS" >/dev/null
fi
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
echo "old = $REF ($COMMIT), new = this tree"
"$BUILD/encode_compare" --rounds "$ROUNDS" --work "$WORK" ${CPU:+--cpu "$CPU"} \
  "$BUILD/krelenc" "$BASE/build/krelenc"
