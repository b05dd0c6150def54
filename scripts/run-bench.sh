#!/bin/sh
# Runs the benchmarks of the build directory given and prints their table;
# then, when the Python module was built, its speed against krelenc's.
set -eu
BUILD=${1:-build-bench}
"$BUILD/encode_bench" --benchmark_counters_tabular=true
if [ -d "$BUILD/python/krelcom" ]; then
  PYTHON=$(sed -n 's/^KREL_PYTHON:FILEPATH=//p' "$BUILD/CMakeCache.txt")
  "${PYTHON:-/usr/bin/python3}" "$(dirname "$0")/../bench/python_bench.py" "$BUILD"
fi
