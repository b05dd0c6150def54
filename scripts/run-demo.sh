#!/bin/sh
# The main job: registers the freshly built component in a registry file of
# the build directory (the user's own registry is left alone), then encodes a
# generated demo signal through it into out/demo.mp3.
set -eu
BUILD=${1:-build}
cd "$(dirname "$0")/.."
mkdir -p out
KRELCOM_REGISTRY="$(pwd)/$BUILD/demo-registry.reg"
export KRELCOM_REGISTRY
"$BUILD/krelreg" "$(pwd)/$BUILD/KrelCom.so"
"$BUILD/krel_demo" "$(pwd)/out/demo.mp3"
