#!/bin/sh
# The profile of the profile-guided build (CMake runs this for a tree
# configured with KREL_PGO=ON): builds an instrumented tree
# (BUILD/profile-training, Release, no tests), runs its training on a
# generated signal and copies the counts into BUILD/profile.
#   train-profile.sh BUILD [JOBS]
# JOBS defaults to $KREL_PROFILE_JOBS, else 4: read here, at run time, so
# that the count is no part of the command the build tracks.
set -eu
# A build of its own, not a part of the calling make's.
unset MAKEFLAGS MFLAGS MAKELEVEL
BUILD=${1:?build directory}
JOBS=${2:-${KREL_PROFILE_JOBS:-4}}
SRC=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$BUILD"
BUILD=$(cd "$BUILD" && pwd)
TREE="$BUILD/profile-training"
COUNTS="$TREE/counts"
PROFILE="$BUILD/profile"

cmake -S "$SRC" -B "$TREE" -DCMAKE_BUILD_TYPE=Release -DKREL_TESTS=OFF \
  -DKREL_PROFILE_GENERATE="$COUNTS" >/dev/null
cmake --build "$TREE" -j "$JOBS" --target krelenc KrelCom profile_training
rm -rf "$COUNTS"
mkdir -p "$COUNTS"
# The counts hold a few address bits (the alignment of copied blocks): with an
# empty environment and, where the system allows it, fixed addresses they are
# the same on every run, as is every other count.
FIXED=
if setarch "$(uname -m)" -R true 2>/dev/null; then FIXED="setarch $(uname -m) -R"; fi
env -i $FIXED "$TREE/profile_training" "$TREE/krelenc" "$TREE/KrelCom.so" "$TREE"

mkdir -p "$PROFILE/units"
for f in "$COUNTS"/*.gcda; do
  cmp -s "$f" "$PROFILE/$(basename "$f")" || cp "$f" "$PROFILE/"
done
for f in "$PROFILE"/*.gcda; do
  [ -e "$f" ] || continue
  [ -e "$COUNTS/$(basename "$f")" ] || rm -f "$f"
done
# One file per source (BUILD/profile/units.txt, written by CMake), changed
# only when the counts of that source (in any target) are, so that only the
# units whose profile changed compile again.
if [ -f "$PROFILE/units.txt" ]; then
  while read -r unit; do
    [ -n "$unit" ] || continue
    counts=$(echo "$unit" | tr + '#')  # engine+krel.cpp: the counts *#engine#krel.cpp.gcda
    sum=$(cat "$PROFILE"/*"#$counts.gcda" 2>/dev/null | cksum)
    if [ ! -f "$PROFILE/units/$unit" ] || [ "$(cat "$PROFILE/units/$unit")" != "$sum" ]; then
      echo "$sum" > "$PROFILE/units/$unit"
    fi
  done < "$PROFILE/units.txt"
fi
