#!/bin/sh
# Runs the benchmarks of the build directory given and prints their table.
set -eu
BUILD=${1:-build-bench}
"$BUILD/encode_bench" --benchmark_counters_tabular=true
