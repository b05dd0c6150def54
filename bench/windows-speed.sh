#!/bin/sh
# The Windows build's speed under Wine against Linux: the sample client
# c_client (WAV to MP3 through the encoder created by class identifier)
# encodes the benchmark's stereo signal (30 seconds, or SECONDS) at CBR 128 kbit/s quality 5
# and at VBR quality 4, on Linux with KrelCom.so and under Wine with
# KrelCom.dll; each the best wall time of ROUNDS runs (Wine's start
# included, measured apart with an empty run). The two outputs must be the
# same bytes. A measurement, not a test:
#   [SECONDS_OF_AUDIO=300] bench/windows-speed.sh LINUX_BUILD WINDOWS_BUILD [ROUNDS]
set -eu
[ $# -ge 2 ] || { echo "usage: $0 LINUX_BUILD WINDOWS_BUILD [ROUNDS]" >&2; exit 2; }
src=$(cd "$(dirname "$0")/.." && pwd)
linux=$(cd "$1" && pwd)
bw=$(cd "$2" && pwd)
rounds=${3:-3}
seconds=${SECONDS_OF_AUDIO:-30}
WINE=${WINE:-/usr/lib/wine/wine64}
work=$(mktemp -d)
export WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
trap '/usr/lib/wine/wineserver -k >/dev/null 2>&1 || true; rm -rf "$work"' EXIT

# The benchmark's signal (bench/bench_signal.h) as a 16-bit WAV file.
c++ -std=c++17 -O2 -I"$src" -o "$work/write_wav" -x c++ - <<'CPP'
#include <cstdio>
#include <cstdint>
#include "bench/bench_signal.h"
static void put32(FILE* f, uint32_t v) { for (int i = 0; i < 4; ++i) fputc((v >> (8 * i)) & 0xFF, f); }
static void put16(FILE* f, uint16_t v) { fputc(v & 0xFF, f); fputc(v >> 8, f); }
#include <cstdlib>
int main(int, char** argv) {
    const krel_bench::Signal s = krel_bench::make_signal(std::atoi(argv[2]));
    const uint32_t bytes = static_cast<uint32_t>(s.left.size() * 4);
    FILE* f = std::fopen(argv[1], "wb");
    std::fwrite("RIFF", 1, 4, f); put32(f, 36 + bytes); std::fwrite("WAVEfmt ", 1, 8, f);
    put32(f, 16); put16(f, 1); put16(f, 2); put32(f, krel_bench::RATE);
    put32(f, krel_bench::RATE * 4); put16(f, 4); put16(f, 16);
    std::fwrite("data", 1, 4, f); put32(f, bytes);
    for (size_t i = 0; i < s.left.size(); ++i) { put16(f, static_cast<uint16_t>(s.left[i])); put16(f, static_cast<uint16_t>(s.right[i])); }
    return std::fclose(f) == 0 ? 0 : 1;
}
CPP
"$work/write_wav" "$work/in.wav" "$seconds"

export KRELCOM_REGISTRY="$work/registry.reg"
"$linux/krelreg" "$linux/KrelCom.so" >/dev/null
"$WINE" wineboot --init >/dev/null 2>&1
"$WINE" regsvr32 /s "$bw/KrelCom.dll"

now() { date +%s.%N; }
best() { # COMMAND...: the best wall seconds of $rounds runs
  b=""
  for _ in $(seq "$rounds"); do
    t0=$(now); "$@" >/dev/null 2>&1; t1=$(now)
    b=$(echo "$t0 $t1 ${b:-0}" | awk '{ d = $2 - $1; print ($3 == 0 || d < $3) ? d : $3 }')
  done
  echo "$b"
}
start=$(best "$WINE" cmd /c exit)
echo "$seconds s of 44.1 kHz stereo through c_client; best of $rounds; Wine's start alone ${start} s"
printf '%-22s %10s %10s %16s %8s\n' setting "Linux s" "Wine s" "Wine-start s" ratio
for setting in "128" "--vbr=4"; do
  if [ "$setting" = "128" ]; then args="$work/in.wav OUT 128"; label="CBR 128 kbit/s q5"
  else args="--vbr=4 $work/in.wav OUT"; label="VBR quality 4"; fi
  l=$(best "$linux/c_client" $(echo "$args" | sed "s|OUT|$work/linux.mp3|"))
  w=$(best "$WINE" "$bw/c_client.exe" $(echo "$args" | sed "s|OUT|$work/windows.mp3|"))
  cmp -s "$work/linux.mp3" "$work/windows.mp3" || { echo "$label: the outputs differ" >&2; exit 1; }
  echo "$label $l $w $start" | awk '{ n = NF; lin = $(n-2); win = $(n-1); st = $n;
    label = $1; for (i = 2; i <= n - 3; ++i) label = label " " $i;
    printf "%-22s %10.2f %10.2f %16.2f %8.2f\n", label, lin, win, win - st, (win - st) / lin }'
done
