#!/bin/sh
# Runs every fuzz target of a fuzz build for its time, each to the end even
# when one before it found something, and prints one line per target. A
# finding (the input that crashed, leaked or hung) is written into
# tests/fuzz/seeds/<target>/, the folder the normal suite replays
# (FuzzSeeds.*), so that it stays a test once fixed; commit it with the fix.
# The target's working corpus stays in BUILD/corpus/<target>/.
#   run-fuzz.sh BUILD SECONDS
# Exit status 0 when no target found anything, 1 otherwise.
set -u
BUILD=${1:?usage: run-fuzz.sh BUILD SECONDS}
SECONDS_EACH=${2:?usage: run-fuzz.sh BUILD SECONDS}
SEEDS=$(cd "$(dirname "$0")/.." && pwd)/tests/fuzz/seeds
# The undefined behaviour checks end the run at the first report (the build
# does not recover from them); the stack names where.
UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export UBSAN_OPTIONS

found=0
summary=""
targets=0
for f in "$BUILD"/*_fuzz; do
  [ -f "$f" ] && [ -x "$f" ] || continue
  targets=$((targets + 1))
  name=$(basename "$f")
  mkdir -p "$BUILD/corpus/$name" "$SEEDS/$name"
  ls "$SEEDS/$name" | sort >"$BUILD/.seeds-before"
  echo "== $name ($SECONDS_EACH s)"
  "$f" -max_total_time="$SECONDS_EACH" -print_final_stats=1 \
    -artifact_prefix="$SEEDS/$name/" "$BUILD/corpus/$name" "$SEEDS/$name"
  status=$?
  # What the run added to the seeds: the finding.
  new=$(ls "$SEEDS/$name" | sort | comm -13 "$BUILD/.seeds-before" - | tr '\n' ' ')
  if [ "$status" -eq 0 ]; then
    summary="$summary
  $name: nothing found in $SECONDS_EACH s"
  elif [ -n "$new" ]; then
    found=1
    summary="$summary
  $name: FOUND (status $status), kept in tests/fuzz/seeds/$name/: $new"
  else
    # Nothing new written: a kept seed still fails, or the target did not run.
    found=1
    summary="$summary
  $name: FAILED (status $status) on a kept seed or before fuzzing (its output above)"
  fi
done
rm -f "$BUILD/.seeds-before"

echo
if [ "$targets" -eq 0 ]; then
  echo "no fuzz targets in $BUILD"
  exit 1
fi
echo "fuzz targets, $SECONDS_EACH s each:$summary"
exit "$found"
