#!/bin/sh
# Prints the speed table of the command-line encoder of the build directory
# given (the one that installs): 30 s and 5 min, one thread and more.
#   run-bench.sh BUILD [ROUNDS]
set -eu
BUILD=${1:-build}
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
"$BUILD/encode_bench" --rounds "${2:-3}" --work "$WORK" "$BUILD/krelenc"
