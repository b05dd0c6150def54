#!/bin/sh
# Runs the Windows build's tests under Wine, in a fresh prefix of the build
# folder (one wineboot per run; the prefix's wineserver is stopped at the
# end):
#   scripts/windows-tests.sh BUILD_WINDOWS [LINUX_BUILD]
# The DLL's exports, imports and version resource; the registration round
# trip with Wine's own regsvr32 and reg (machine and per user, and a path the
# narrow functions cannot hold); the test programs; and, given the Linux
# build, the Linux checks of the streams the DLL wrote (decoded with
# libmpg123, walked by the stream checker). Prints one line per check and
# exits 0 when all passed.
set -u
[ $# -ge 1 ] || { echo "usage: $0 BUILD_WINDOWS [LINUX_BUILD]" >&2; exit 2; }
bw=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
linux=""
[ $# -ge 2 ] && linux=$(cd "$2" && pwd)
WINE=${WINE:-/usr/lib/wine/wine64}
WINESERVER=${WINESERVER:-/usr/lib/wine/wineserver}
OBJDUMP=${OBJDUMP:-x86_64-w64-mingw32-objdump}
export WINEPREFIX="$bw/wine-prefix" WINEDEBUG=-all
# No Mono or Gecko: nothing here needs them, and no dialog asks for them.
export WINEDLLOVERRIDES="mscoree,mshtml="
CLSID='{55079BA5-B9C7-42E7-9CAC-A98C5805F180}'
MACHINE_KEY="HKCR\\CLSID\\$CLSID"
USER_KEY="HKCU\\Software\\Classes\\CLSID\\$CLSID"
work="$bw/wine-tests"
failures=0

pass() { echo "windows-tests: PASS $1"; }
fail() { echo "windows-tests: FAIL $1${2:+: $2}"; failures=$((failures + 1)); }
wine() { "$WINE" "$@"; }
# Every program under Wine runs against a time limit, as every test does.
wine_timed() { limit=$1; shift; timeout "$limit" "$WINE" "$@"; }
stop_wine() { "$WINESERVER" -k >/dev/null 2>&1 || true; }

rm -rf "$WINEPREFIX" "$work"
mkdir -p "$work/streams"
if ! timeout 120 "$WINE" wineboot --init >"$work/wineboot.log" 2>&1; then
  echo "windows-tests: FAIL wineboot --init (see $work/wineboot.log)"
  stop_wine
  exit 1
fi
trap stop_wine EXIT

# --- The module file --------------------------------------------------------
dll="$bw/KrelCom.dll"
exports=$("$OBJDUMP" -p "$dll" | awk '
  /Export Address Table -- Ordinal Base/ { base = $NF }
  /^\[Ordinal\/Name Pointer\] Table/ { names = 1; next }
  names && /^\t\[ *[0-9]+\]/ { gsub(/[][]/, " "); print $1 + base, $2; next }
  names { names = 0 }' | sort -n)
expected_exports="1 DllCanUnloadNow
2 DllGetClassObject
3 DllRegisterServer
4 DllUnregisterServer
5 DllInstall"
entries=$("$OBJDUMP" -p "$dll" | awk '/^\tExport Address Table/ { print $NF; exit }')
if [ "$exports" = "$expected_exports" ] && [ "$entries" = "00000005" ]; then
  pass "exports: the four entry points at ordinals 1 to 4, DllInstall at 5, nothing else"
else
  fail "exports" "$(echo "$exports" | tr '\n' ',') ($entries entries)"
fi
# The module imports exactly these; the sample client no more than these.
system_dlls="advapi32.dll kernel32.dll msvcrt.dll ole32.dll"
imports_of() { "$OBJDUMP" -p "$1" | awk '/DLL Name:/ { print tolower($3) }' | sort | tr '\n' ' '; }
imports=$(imports_of "$dll")
if [ "$imports" = "$system_dlls " ]; then
  pass "imports of KrelCom.dll: only system DLLs ($imports)"
else
  fail "imports of KrelCom.dll" "$imports"
fi
others=""
for name in $(imports_of "$bw/c_client.exe"); do
  case " $system_dlls " in *" $name "*) ;; *) others="$others $name" ;; esac
done
if [ -z "$others" ]; then pass "imports of c_client.exe: only system DLLs"
else fail "imports of c_client.exe" "$others"; fi
if why=$(python3 "$here/windows-version-resource.py" "$dll" 2>&1); then
  pass "version resource: $why"
else
  fail "version resource" "$why"
fi

# --- Registration round trip ------------------------------------------------
# reg query's text, without carriage returns and blank lines.
query() { wine reg query "$1" /s 2>/dev/null | tr -d '\r' | sed '/^$/d'; }
absent() { ! wine reg query "$1" >/dev/null 2>&1; }
probe() { wine_timed 60 "$bw/create_probe.exe" 2>/dev/null | tr -d '\r'; }
winpath() { printf 'Z:%s' "$1" | tr '/' '\\'; }
table() { # ROOT_TEXT PATH: the keys and values registration must write
  printf '%s\n    (Default)    REG_SZ    Krel COM Server\n' "$1"
  printf '%s\\InprocServer32\n    (Default)    REG_SZ    %s\n' "$1" "$2"
  printf '    ThreadingModel    REG_SZ    Both\n'
}
machine_text="HKEY_CLASSES_ROOT\\CLSID\\$CLSID"
user_text="HKEY_CURRENT_USER\\Software\\Classes\\CLSID\\$CLSID"

if [ "$(probe)" = "0x80040154" ]; then pass "before registration: REGDB_E_CLASSNOTREG"
else fail "before registration" "$(probe)"; fi

wine regsvr32 /s "$dll" >/dev/null 2>&1; rc=$?
got=$(query "$MACHINE_KEY")
if [ $rc -eq 0 ] && [ "$got" = "$(table "$machine_text" "$(winpath "$dll")")" ]; then
  pass "regsvr32 /s: the class key, the module path and ThreadingModel Both"
else
  fail "regsvr32 /s (status $rc)" "$got"
fi
if [ "$(probe)" = "0x00000000" ]; then pass "registered: CoCreateInstance S_OK"
else fail "registered: CoCreateInstance" "$(probe)"; fi
# The module entry's two debugger texts, in order, once each (Wine shows
# OutputDebugStringA on its debug channel).
texts=$(WINEDEBUG=-all,+debugstr timeout 60 "$WINE" "$bw/create_probe.exe" 2>&1 >/dev/null |
  sed -n 's/.*OutputDebugStringA "\(KrelCom : .*\)"$/\1/p')
if [ "$texts" = 'KrelCom : DllMain() DLL_PROCESS_ATTACH\n
KrelCom : DllMain() DLL_PROCESS_DETACH\n' ]; then
  pass "DllMain: the attach and detach texts on the debugger channel"
else
  fail "DllMain's debugger texts" "$texts"
fi

# --- The test programs, with the module registered --------------------------
run_tests() { # NAME SECONDS [ENV=VALUE...] [-- PROGRAM ARGUMENTS...]
  name=$1; seconds=$2; shift 2
  vars=""
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do vars="$vars $1"; shift; done
  [ $# -gt 0 ] && shift
  # shellcheck disable=SC2086
  if env $vars timeout "$seconds" "$WINE" "$bw/$name.exe" "$@" >"$work/$name.log" 2>&1; then
    pass "$name ($(grep -c '^\[       OK' "$work/$name.log") passed)"
  else
    fail "$name" "see $work/$name.log"
    grep -E '^\[  FAILED|Failure' "$work/$name.log" | head -20
  fi
}
run_tests com_runtime_test 300
run_tests client_view_test 300
run_tests dll_stream_hashes_test 600 "KREL_WINDOWS_STREAMS=Z:$work/streams"
# The object's own tests, all but the one that counts the process's threads
# through Linux's /proc.
run_tests krelobject_test 300 -- \
  --gtest_filter=-KrelObject.AThreadedStreamReleasedMidStreamLeavesNoThread

# The sample client: a WAV file to MP3 through the registered DLL, CBR and a
# VBR stream completed through IKrelStreamInfo; the Linux c_client's bytes.
if [ -n "$linux" ] && [ -x "$linux/c_client" ] && [ -x "$linux/krelreg" ]; then
  python3 - "$work/in.wav" <<'PY'
import math, struct, sys, wave
rate, n = 44100, 44100 * 2
with wave.open(sys.argv[1], "wb") as w:
    w.setnchannels(2); w.setsampwidth(2); w.setframerate(rate)
    frames = bytearray()
    for i in range(n):
        t = i / rate
        l = 0.4 * math.sin(2 * math.pi * 440 * t) + 0.2 * math.sin(2 * math.pi * 3 * 440 * t)
        r = 0.4 * math.sin(2 * math.pi * 554.37 * t) * (0.5 + 0.5 * math.sin(2 * math.pi * 2 * t))
        frames += struct.pack("<hh", int(l * 32767), int(r * 32767))
    w.writeframes(bytes(frames))
PY
  KRELCOM_REGISTRY="$work/linux.reg" "$linux/krelreg" "$linux/KrelCom.so" >/dev/null 2>&1
  for args in "128" "--vbr=4"; do
    set -- "$work/in.wav"
    [ "$args" = "128" ] && tail=128 || { set -- --vbr=4 "$@"; tail=""; }
    KRELCOM_REGISTRY="$work/linux.reg" "$linux/c_client" "$@" "$work/linux.mp3" $tail >/dev/null 2>&1
    wine_timed 120 "$bw/c_client.exe" "$@" "$work/windows.mp3" $tail >/dev/null 2>&1; rc=$?
    if [ $rc -eq 0 ] && [ -s "$work/windows.mp3" ] && cmp -s "$work/linux.mp3" "$work/windows.mp3"; then
      pass "c_client.exe $args: the Linux client's bytes ($(wc -c <"$work/windows.mp3") bytes)"
    else
      fail "c_client.exe $args (status $rc)" "not the Linux client's bytes"
    fi
  done
fi

wine regsvr32 /s /u "$dll" >/dev/null 2>&1; rc=$?
if [ $rc -eq 0 ] && absent "$MACHINE_KEY" && absent "HKLM\\Software\\Classes\\CLSID\\$CLSID"; then
  pass "regsvr32 /s /u: nothing left"
else
  fail "regsvr32 /s /u (status $rc)" "$(query "$MACHINE_KEY")"
fi
if [ "$(probe)" = "0x80040154" ]; then pass "unregistered: REGDB_E_CLASSNOTREG"
else fail "unregistered: CoCreateInstance" "$(probe)"; fi
wine regsvr32 /s /u "$dll" >/dev/null 2>&1 && fail "a second /u" "reported success" ||
  pass "a second /u fails (nothing to remove)"

# --- Per user ---------------------------------------------------------------
wine regsvr32 /s /n /i:user "$dll" >/dev/null 2>&1; rc=$?
got=$(query "$USER_KEY")
if [ $rc -eq 0 ] && [ "$got" = "$(table "$user_text" "$(winpath "$dll")")" ] &&
  absent "HKLM\\Software\\Classes\\CLSID\\$CLSID"; then
  pass "regsvr32 /n /i:user: the table under HKCU\\Software\\Classes, nothing for the machine"
else
  fail "regsvr32 /n /i:user (status $rc)" "$got"
fi
# Wine's HKEY_CLASSES_ROOT holds only the machine's classes (Windows merges
# the user's over them), so its runtime cannot create a class registered
# per user: the probe would say nothing about the module.
wine regsvr32 /s /u /n /i:user "$dll" >/dev/null 2>&1; rc=$?
if [ $rc -eq 0 ] && absent "$USER_KEY" && [ "$(probe)" = "0x80040154" ]; then
  pass "regsvr32 /u /n /i:user: nothing left, REGDB_E_CLASSNOTREG"
else
  fail "regsvr32 /u /n /i:user (status $rc)" "$(query "$USER_KEY")"
fi
wine regsvr32 /s /n /i:nobody "$dll" >/dev/null 2>&1 && fail "/i:nobody" "accepted" ||
  pass "regsvr32 /n /i:nobody is refused"

# --- Paths the narrow functions cannot hold ---------------------------------
# exported_path KEY: the default value of KEY, as reg export writes it
# (UTF-16: reg query's output is in the console's code page).
exported_path() {
  rm -f "$work/export.reg"
  wine reg export "$1" "Z:$work/export.reg" /y >/dev/null 2>&1 || return 1
  python3 -c '
import sys
for line in open(sys.argv[1], "rb").read().decode("utf-16").splitlines():
    if line.startswith("@=\""):
        print(line[3:-1].replace("\\\\", "\\"))' "$work/export.reg"
}
# Letters outside the ANSI code page: registered as they are, and the
# runtime loads the module from there.
greek="$work/Καλημέρα κόσμε"
mkdir -p "$greek" && cp "$dll" "$greek/"
wine regsvr32 /s "$greek/KrelCom.dll" >/dev/null 2>&1; rc=$?
got=$(exported_path "$MACHINE_KEY\\InprocServer32")
if [ $rc -eq 0 ] && [ "$got" = "$(winpath "$greek/KrelCom.dll")" ] && [ "$(probe)" = "0x00000000" ]; then
  pass "a path outside the ANSI code page is registered as it is and creates the object"
else
  fail "a path outside the ANSI code page (status $rc, probe $(probe))" "$got"
fi
wine regsvr32 /s /u "$greek/KrelCom.dll" >/dev/null 2>&1
# Longer than 260 characters: registered whole. (Wine's runtime reads the
# path into 260 characters, so no creation is tried from there.)
deep="$greek"
for i in 1 2 3 4 5 6 7; do deep="$deep/folder-$i-of-a-long-path-to-the-module"; done
mkdir -p "$deep" && cp "$dll" "$deep/"
wine regsvr32 /s "$deep/KrelCom.dll" >/dev/null 2>&1; rc=$?
got=$(exported_path "$MACHINE_KEY\\InprocServer32")
if [ $rc -eq 0 ] && [ "$got" = "$(winpath "$deep/KrelCom.dll")" ]; then
  pass "a path of $(printf '%s' "$got" | wc -m) characters is registered whole"
else
  fail "the long path (status $rc)" "$got"
fi
wine regsvr32 /s /u "$deep/KrelCom.dll" >/dev/null 2>&1

# --- The streams the DLL wrote, checked on Linux ----------------------------
if [ -n "$linux" ]; then
  if [ -x "$linux/windows_streams_test" ]; then
    if KREL_WINDOWS_STREAMS="$work/streams" timeout 600 "$linux/windows_streams_test" \
      >"$work/windows_streams_test.log" 2>&1; then
      pass "the DLL's streams decode with libmpg123 and pass the stream checker ($(grep -c '^\[       OK' "$work/windows_streams_test.log") streams)"
    else
      fail "windows_streams_test" "see $work/windows_streams_test.log"
      grep -E '^\[  FAILED|Failure' "$work/windows_streams_test.log" | head -20
    fi
  else
    fail "windows_streams_test" "not built in $linux"
  fi
fi

if [ $failures -eq 0 ]; then
  echo "windows-tests: all passed"
  exit 0
fi
echo "windows-tests: $failures failed"
exit 1
