#!/bin/sh
# Speed of this tree against another commit: builds the commit given (an
# exported copy, in Release like the benchmark build) once into
# BUILD/base-<commit>, then lets encode_compare run both command-line
# encoders on the same input in alternation and print the ratios.
#   bench-compare.sh BUILD REF [ROUNDS]
# CPU=K pins every encode to processor K (both sides alike).
set -eu
BUILD=${1:?build directory}
REF=${2:?commit to compare against}
ROUNDS=${3:-5}
JOBS=${JOBS:-4}
SRC=$(cd "$(dirname "$0")/.." && pwd)
COMMIT=$(git -C "$SRC" rev-parse --short "$REF^{commit}")
BASE="$BUILD/base-$COMMIT"
if [ ! -x "$BASE/build/krelenc" ]; then
  rm -rf "$BASE"
  mkdir -p "$BASE/src"
  git -C "$SRC" archive "$COMMIT" | tar -x -C "$BASE/src"
  cmake -S "$BASE/src" -B "$BASE/build" -DCMAKE_BUILD_TYPE=Release -DKREL_TESTS=OFF >/dev/null
  cmake --build "$BASE/build" -j "$JOBS" --target krelenc >/dev/null
fi
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
echo "old = $REF ($COMMIT), new = this tree"
"$BUILD/encode_compare" --rounds "$ROUNDS" --work "$WORK" ${CPU:+--cpu "$CPU"} \
  "$BUILD/krelenc" "$BASE/build/krelenc"
