"""Speed of the Python module against krelenc on the same input, and of
eight streams on eight threads against one.

    python3 bench/python_bench.py BUILD [SECONDS] [ROUNDS]

BUILD is a build directory with krelenc and the module (python/krelcom);
make bench runs it on build (the build that installs). Prints multiples of real time
(audio seconds per wall second) for CBR 128 kbit/s quality 5 and VBR
quality 4: krelenc on a WAV file, krelcom.encode_file on the same file,
krelcom.encode on its samples in memory; then eight threads each encoding
the same stream at once, against one thread (the best of ROUNDS each).
"""
import os
import subprocess
import sys
import tempfile
import threading
import time
import wave

BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
SECONDS = int(sys.argv[2]) if len(sys.argv) > 2 else 30
ROUNDS = int(sys.argv[3]) if len(sys.argv) > 3 else 5
sys.path.insert(0, os.path.join(BUILD, "python"))

import numpy as np  # noqa: E402

import krelcom  # noqa: E402

RATE = 44100
# krelenc writes no information frame into a CBR file; the module does by
# default, so the CBR row leaves it out to compare like with like.
SETTINGS = [("cbr128_q5", ["-b", "128", "-q", "5"],
             dict(bitrate=128, quality=5, info_frame=False)),
            ("vbr_q4", ["-V", "4", "-q", "5"], dict(vbr=True, vbr_quality=4, quality=5))]


def music(seconds):
    """Stereo tones, noise and drum hits, int16 (n, 2); fixed by its seed."""
    rng = np.random.RandomState(1)
    n = seconds * RATE
    t = np.arange(n) / RATE
    x = np.zeros((n, 2))
    for k, f in enumerate((110, 220, 330, 554, 880, 1320, 2500, 5000)):
        x[:, k % 2] += 0.08 / (1 + k % 3) * np.sin(2 * np.pi * f * t * (1 + 0.002 * np.sin(t)))
    x += 0.03 * rng.standard_normal((n, 2))
    beat = (np.arange(n) % (RATE // 2)) < 2000
    x[beat] += 0.4 * rng.standard_normal((beat.sum(), 2)) * np.exp(
        -(np.arange(n)[beat] % (RATE // 2)) / 400.0)[:, None]
    return np.clip(x * 32767, -32768, 32767).astype(np.int16)


def best(run):
    times = []
    for _ in range(ROUNDS):
        start = time.perf_counter()
        run()
        times.append(time.perf_counter() - start)
    return min(times)


def main():
    pcm = music(SECONDS)
    with tempfile.TemporaryDirectory() as d:
        wav = os.path.join(d, "in.wav")
        with wave.open(wav, "wb") as w:
            w.setnchannels(2)
            w.setsampwidth(2)
            w.setframerate(RATE)
            w.writeframes(pcm.tobytes())
        out = os.path.join(d, "out.mp3")
        krelenc = os.path.join(BUILD, "krelenc")
        print("%d s of stereo at %d Hz, best of %d rounds, load average %.1f on %d processors"
              % (SECONDS, RATE, ROUNDS, os.getloadavg()[0], os.cpu_count()))
        print("%-10s %12s %16s %16s %10s" % ("setting", "krelenc", "encode_file", "encode",
                                             "same bytes"))
        for name, options, settings in SETTINGS:
            cli = best(lambda: subprocess.run([krelenc, "-s", "-f"] + options + [wav, out],
                                              check=True))
            with open(out, "rb") as f:
                cli_bytes = f.read()
            py_file = best(lambda: krelcom.encode_file(wav, out, overwrite=True, **settings))
            with open(out, "rb") as f:
                file_bytes = f.read()
            py_mem = best(lambda: krelcom.encode(pcm, RATE, **settings))
            same = file_bytes == cli_bytes == krelcom.encode(pcm, RATE, **settings)
            print("%-10s %11.1fx %15.1fx %15.1fx %10s"
                  % (name, SECONDS / cli, SECONDS / py_file, SECONDS / py_mem,
                     "yes" if same else "no"))

    print()
    print("eight threads, each its own Encoder on the same %d s (CBR 128, quality 5):" % SECONDS)
    one = best(lambda: krelcom.encode(pcm, RATE))

    def eight():
        threads = [threading.Thread(target=krelcom.encode, args=(pcm, RATE)) for _ in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()

    both = best(eight)
    print("  one stream %.3f s, eight at once %.3f s: %.2f times the work in %.2f times the "
          "time, %.1f streams' worth in parallel" % (one, both, 8.0, both / one, 8 * one / both))


if __name__ == "__main__":
    main()
