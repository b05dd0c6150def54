#!/bin/sh
# The profile of the profile-guided build: builds an instrumented tree
# (BUILD/profile-training, Release, no tests), runs its training on a
# generated signal and copies the counts into BUILD/profile. BUILD/profile/stamp
# changes only when the counts do, so an unchanged tree recompiles nothing.
#   train-profile.sh BUILD [JOBS]
set -eu
BUILD=${1:?build directory}
JOBS=${2:-4}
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

mkdir -p "$PROFILE"
changed=0
for f in "$COUNTS"/*.gcda; do
  name=$(basename "$f")
  if ! cmp -s "$f" "$PROFILE/$name"; then
    cp "$f" "$PROFILE/$name"
    changed=1
  fi
done
for f in "$PROFILE"/*.gcda; do
  [ -e "$f" ] || continue
  if [ ! -e "$COUNTS/$(basename "$f")" ]; then
    rm -f "$f"
    changed=1
  fi
done
if [ "$changed" = 1 ] || [ ! -e "$PROFILE/stamp" ]; then
  echo "profile from $(ls "$COUNTS" | wc -l) units" > "$PROFILE/stamp"
fi
