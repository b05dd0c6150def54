#!/bin/sh
# Builds the engine and the encoder object to WebAssembly with Debian's
# emscripten: web/dist/krel_simd.{js,wasm} (our SSE2 code on 128-bit SIMD)
# and web/dist/krel_scalar.{js,wasm} (for engines without SIMD), each also as
# one file with the wasm inside (krel_*_inline.js). Objects go
# under BUILD (default build-web). Usage: web/scripts/build-wasm.sh [BUILD]
set -eu
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${1:-$ROOT/build-web}
case $BUILD in /*) ;; *) BUILD=$ROOT/$BUILD ;; esac
DIST=$ROOT/web/dist
JOBS=${JOBS:-5}
# Debian's emscripten finds its Node.js modules (acorn) there.
export NODE_PATH=${NODE_PATH:-/usr/share/nodejs}
# Libraries built with exceptions are not in the frozen system cache: keep a
# cache of our own, built once.
export EM_CACHE=${EM_CACHE:-$BUILD/em-cache}
export EM_FROZEN_CACHE=
export EMCC_CORES=$JOBS
if [ ! -d "$EM_CACHE" ] && [ -d /usr/share/emscripten/cache ]; then
  mkdir -p "$EM_CACHE"
  cp -r /usr/share/emscripten/cache/. "$EM_CACHE/"
  rm -f "$EM_CACHE/cache.lock"
fi

VERSION=$(sed -n 's/^project(KrelCom VERSION \([0-9.]*\).*/\1/p' "$ROOT/CMakeLists.txt")
mkdir -p "$BUILD/generated/krelcom" "$DIST"
IFS=. read -r V1 V2 V3 V4 <<EOV
$VERSION
EOV
sed -e "s/@PROJECT_VERSION@/$VERSION/" -e "s/@PROJECT_VERSION_MAJOR@/$V1/" \
  -e "s/@PROJECT_VERSION_MINOR@/$V2/" -e "s/@PROJECT_VERSION_PATCH@/$V3/" \
  -e "s/@PROJECT_VERSION_TWEAK@/${V4:-0}/" \
  "$ROOT/cmake/version.h.in" > "$BUILD/generated/krelcom/version.h.new"
cmp -s "$BUILD/generated/krelcom/version.h.new" "$BUILD/generated/krelcom/version.h" ||
  mv "$BUILD/generated/krelcom/version.h.new" "$BUILD/generated/krelcom/version.h"

SOURCES="$(ls "$ROOT"/engine/*.cpp) $ROOT/krelcom/krelobject.cpp $ROOT/krelcom/parameters.cpp
  $ROOT/platform/com.cpp $ROOT/platform/process.cpp $ROOT/web/src/krel_web.cpp
  $ROOT/web/src/module_counts.cpp"
# As the native build: no contraction into FMA, no fast-math, warnings as errors.
CXXFLAGS="-std=c++17 -O3 -fexceptions -Wall -Wextra -Werror -ffp-contract=off -fno-fast-math
  -fno-math-errno -ffile-prefix-map=$ROOT/= -I$ROOT -I$ROOT/include -I$BUILD/generated"
EXPORTS=_malloc,_free,_krel_web_create,_krel_web_release,_krel_web_set_parameter,\
_krel_web_get_parameter,_krel_web_initialize,_krel_web_encode_i16,_krel_web_encode_f32,\
_krel_web_finish,_krel_web_info_frame,_krel_web_stream_facts,_krel_web_parameter_count,\
_krel_web_parameter_id,_krel_web_parameter_name,_krel_web_parameter_meaning,\
_krel_web_parameter_default,_krel_web_result_text,_krel_web_fail_allocations_after
# The loader (web/src/index.js) always hands the module its wasm bytes, so
# one output serves browsers, workers and Node alike.
LDFLAGS="-O3 -fexceptions -sMODULARIZE=1 -sEXPORT_ES6=1 -sENVIRONMENT=web,worker
  -sFILESYSTEM=0 -sALLOW_MEMORY_GROWTH=1 -sINITIAL_MEMORY=16777216 -sTOTAL_STACK=1048576
  -sEXPORTED_FUNCTIONS=$EXPORTS -sEXPORTED_RUNTIME_METHODS=UTF8ToString,HEAPU8,HEAP16,HEAP32,HEAPF32
  -sINCOMING_MODULE_JS_API=wasmBinary,print,printErr -sDYNAMIC_EXECUTION=0 -sTEXTDECODER=2"

build_variant() {
  name=$1
  flags=$2
  objdir=$BUILD/$name
  mkdir -p "$objdir"
  # One object per source, compiled again when the source or a header is newer.
  export ROOT KREL_WEB_FLAGS="$(echo $CXXFLAGS $flags)"
  for src in $SOURCES; do
    echo "$src $objdir/$(echo "${src#$ROOT/}" | tr / _).o"
  done | xargs -P "$JOBS" -n 2 sh -c '
    src=$1 obj=$2
    if [ ! -f "$obj" ] || [ -n "$(find "$src" "$ROOT/engine" "$ROOT/krelcom" "$ROOT/include" \
        "$ROOT/platform" "$ROOT/web/src" -newer "$obj" \( -name "*.h" -o -path "$src" \) |
        head -1)" ]; then
      em++ $KREL_WEB_FLAGS -c "$src" -o "$obj" || exit 255
    fi' sh
  em++ $LDFLAGS $flags "$objdir"/*.o -o "$DIST/krel_$name.js"
  # The single-file module (the wasm inside, as base64) for bundlers that
  # do not copy assets named by new URL(..., import.meta.url).
  em++ $LDFLAGS -sSINGLE_FILE=1 $flags "$objdir"/*.o -o "$DIST/krel_${name}_inline.js"
}

build_variant simd "-msse2 -msimd128"
build_variant scalar ""
echo "build-wasm: $(ls "$DIST"/krel_*.wasm | tr '\n' ' ')"
