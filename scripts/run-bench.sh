#!/bin/sh
# Prints the speed table of the command-line encoder of the build directory
# given (the one that installs): 30 s and 5 min, one thread and more; then,
# when the Python module was built, its speed against krelenc's.
#   run-bench.sh BUILD [ROUNDS]
set -eu
BUILD=${1:-build}
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
"$BUILD/encode_bench" --rounds "${2:-3}" --work "$WORK" "$BUILD/krelenc"
if [ -d "$BUILD/python/krelcom" ]; then
  PYTHON=$(sed -n 's/^KREL_PYTHON:FILEPATH=//p' "$BUILD/CMakeCache.txt")
  "${PYTHON:-/usr/bin/python3}" "$(dirname "$0")/../bench/python_bench.py" "$BUILD"
fi
