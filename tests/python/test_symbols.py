# The extension reads files with the readers of outside audio and writes
# them under krelenc's output rules; it encodes through KrelCom.so alone, so
# nothing else of namespace krel (the engine, the file layer, the platform
# stand-ins) may be linked into it. A unit that pulls one in, however
# indirectly (a helper that names a table of the engine), shows up here.
import re
import shutil
import subprocess

import pytest

import krelcom._krelcom as native

# A name of namespace krel outside the two libraries the extension may hold.
# Demangled, so that a parameter type (krel::EncoderConfig const*) or a guard
# variable of a function's static counts as much as the function itself.
FOREIGN = re.compile(r"\bkrel::(?!audioio::|cli::)")


def defined_symbols():
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm (binutils) is not installed")
    out = subprocess.run([nm, "-C", "--defined-only", native.__file__], check=True,
                         capture_output=True, text=True).stdout
    return [line.split(" ", 2)[-1] for line in out.splitlines() if line.strip()]


def test_the_extension_holds_the_readers_and_no_engine_symbol():
    symbols = defined_symbols()
    # The criterion sees the readers and the output rules, so a listing
    # without names fails too. (Which of their functions stay functions of
    # their own depends on the optimiser: an optimised build inlines some.)
    assert any(s.startswith("krel::audioio::") for s in symbols), symbols[:20]
    assert any(s.startswith("krel::cli::output_") for s in symbols), symbols[:20]
    foreign = sorted(s for s in symbols if FOREIGN.search(s))
    assert foreign == [], "%d symbols of the engine's side: %s" % (len(foreign), foreign[:20])
