"""Files per second of krelcom.batch against krelenc -j on this machine.

    python3 bench/batch_bench.py BUILD [FILES] [SECONDS] [WORKERS...]

BUILD is a build directory with krelenc and the module (python/krelcom).
A library of FILES stereo WAV files of SECONDS each (default 64 of 10 s) is
encoded (CBR 128 kbit/s, quality 5) by krelenc -j N, by the local pool of N
processes and by a LocalCluster of N single-threaded worker processes in
both byte-moving ways, for N in WORKERS (default 1 2 4 8). Then the
scheduler's own cost per file: a run of files of 0.05 s on one worker,
against the local pool's run of the same files, and a no-op task's round
trip through the scheduler. Every run starts from an empty destination;
the best of two is printed.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time
import wave

BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build-dev")
FILES = int(sys.argv[2]) if len(sys.argv) > 2 else 64
SECONDS = float(sys.argv[3]) if len(sys.argv) > 3 else 10.0
WORKERS = [int(a) for a in sys.argv[4:]] or [1, 2, 4, 8]
sys.path.insert(0, os.path.join(BUILD, "python"))
os.environ["PYTHONPATH"] = os.path.join(BUILD, "python") + os.pathsep + os.environ.get(
    "PYTHONPATH", "")

import numpy as np  # noqa: E402

from krelcom import batch  # noqa: E402

RATE = 44100


def library(root, count, seconds):
    rng = np.random.RandomState(7)
    n = int(seconds * RATE)
    t = np.arange(n) / RATE
    paths = []
    for i in range(count):
        x = 0.3 * np.sin(2 * np.pi * (220 + 10 * i) * t) + 0.05 * rng.standard_normal(n)
        pcm = np.clip(np.round(np.stack([x, np.roll(x, 17)], 1) * 32767), -32768,
                      32767).astype(np.int16)
        path = os.path.join(root, "album %d" % (i % 8), "track %03d.wav" % i)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with wave.open(path, "wb") as w:
            w.setnchannels(2)
            w.setsampwidth(2)
            w.setframerate(RATE)
            w.writeframes(pcm.tobytes())
        paths.append(path)
    return paths


def best(run, dst, rounds=2):
    times = []
    for _ in range(rounds):
        shutil.rmtree(dst, ignore_errors=True)
        os.makedirs(dst)
        start = time.perf_counter()
        run()
        times.append(time.perf_counter() - start)
    return min(times)


def noop(i):
    return i


def main():
    import distributed

    tmp = tempfile.mkdtemp(prefix="batch-bench-")
    try:
        src = os.path.join(tmp, "src")
        paths = library(src, FILES, SECONDS)
        dst = os.path.join(tmp, "dst")
        krelenc = os.path.join(BUILD, "krelenc")
        print("%d files of %.1f s (%.1f MB of WAV); files per second:" % (
            FILES, SECONDS, sum(map(os.path.getsize, paths)) / 1e6))
        print("%8s %10s %10s %14s %14s" % ("workers", "krelenc-j", "pool", "dask shared",
                                           "dask client"))
        for n in WORKERS:
            k = best(lambda: subprocess.run([krelenc, "-j", str(n), "--output-dir", dst] + paths,
                                            check=True, capture_output=True), dst)
            p = best(lambda: batch.encode_library(src, dst, workers=n), dst)
            row = [FILES / k, FILES / p]
            with distributed.LocalCluster(n_workers=n, threads_per_worker=1, processes=True,
                                          dashboard_address=":0") as c, \
                    distributed.Client(c) as client:
                for transfer in batch.TRANSFERS:
                    row.append(FILES / best(lambda: batch.encode_library(
                        src, dst, client=client, transfer=transfer), dst))
            print("%8d %10.1f %10.1f %14.1f %14.1f" % ((n,) + tuple(row)))

        small = os.path.join(tmp, "small")
        count = 400
        library(small, count, 0.05)
        pool = best(lambda: batch.encode_library(small, dst, workers=1), dst)
        with distributed.LocalCluster(n_workers=1, threads_per_worker=1, processes=True,
                                      dashboard_address=":0") as c, \
                distributed.Client(c) as client:
            dask = best(lambda: batch.encode_library(small, dst, client=client,
                                                     transfer="shared"), dst)
            start = time.perf_counter()
            client.gather(client.map(noop, range(2000), pure=False))
            trip = (time.perf_counter() - start) / 2000
        print("scheduler's cost per file: %.2f ms (%d files of 0.05 s: pool %.2f ms/file, "
              "one dask worker %.2f ms/file); a no-op task %.2f ms" % (
                  (dask - pool) / count * 1e3, count, pool / count * 1e3, dask / count * 1e3,
                  trip * 1e3))
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
