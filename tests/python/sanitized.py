"""Runs pytest under the sanitizers' leak check, keeping only our leaks.

    python3 sanitized.py PYTEST_ARGS...

The interpreter and NumPy keep memory to the end by design, so a leak report
of the whole process says nothing; every leak whose allocation passes
through the extension or the component module fails the run.
"""
import glob
import os
import subprocess
import sys
import tempfile

OURS = ("_krelcom", "KrelCom.so")

with tempfile.TemporaryDirectory() as d:
    env = dict(os.environ)
    env["LSAN_OPTIONS"] = "exitcode=0:log_path=%s/leaks" % d
    env["ASAN_OPTIONS"] = "detect_leaks=1"
    status = subprocess.call([sys.executable, "-m", "pytest"] + sys.argv[1:], env=env)
    ours = []
    for report in glob.glob(os.path.join(d, "leaks*")):
        with open(report) as f:
            for leak in f.read().split("\n\n"):
                if "leak of" in leak and any(name in leak for name in OURS):
                    ours.append(leak)
    for leak in ours:
        print(leak, file=sys.stderr)
    sys.exit(status or (1 if ours else 0))
