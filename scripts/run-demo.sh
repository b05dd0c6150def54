#!/bin/sh
# The main job: runs the demo client from the build directory given.
set -eu
BUILD=${1:-build}
exec "$BUILD/krel_demo"
