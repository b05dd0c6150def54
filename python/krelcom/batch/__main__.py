"""python3 -m krelcom.batch SRC DST [options]: a library encoded on a pool or a Dask cluster."""

import argparse
import sys

from . import TRANSFERS, encode_library

PROGRAM = "krelcom.batch"
# Exit statuses: every file done (or up to date), some failed, bad usage.
EXIT_DONE, EXIT_FAILED, EXIT_USAGE = 0, 1, 2


def _parser():
    p = argparse.ArgumentParser(
        prog="python3 -m " + PROGRAM,
        description="Encodes every WAV, AIFF, AIFC and FLAC file under SRC to an MP3 of the "
                    "same relative path under DST, on a local pool of processes or on a Dask "
                    "cluster. A run started again finishes only what is left.")
    p.add_argument("src", metavar="SRC", help="folder of the inputs")
    p.add_argument("dst", metavar="DST", help="folder of the outputs and the journal")
    p.add_argument("--scheduler", metavar="ADDRESS",
                   help="a Dask scheduler, e.g. tcp://HOST:8786 (default: a local pool)")
    p.add_argument("--connect-timeout", type=float, default=20.0, metavar="SECONDS",
                   help="how long to try to reach the scheduler (default 20)")
    p.add_argument("-j", "--workers", type=int, metavar="N",
                   help="processes of the local pool (default: one per core)")
    p.add_argument("--transfer", choices=TRANSFERS,
                   help="shared: workers read and write by path (one file system); client: "
                        "this command moves the bytes (default: shared without --scheduler, "
                        "client with it)")
    p.add_argument("--on-exists", choices=("skip", "replace", "fail"), default="skip",
                   help="an output the journal does not know is there (default skip)")
    p.add_argument("--replay-gain", choices=("album", "track"),
                   help="measure the loudness and write ReplayGain tags; album: each "
                        "folder's files are an album")
    p.add_argument("--report", metavar="FILE", help="a JSON line per input")
    p.add_argument("--no-progress", action="store_true", help="no progress bar")
    e = p.add_argument_group("encoding (as krelenc)")
    e.add_argument("-b", "--bitrate", type=int, metavar="KBPS")
    e.add_argument("--vbr", action="store_true")
    e.add_argument("-V", "--vbr-quality", type=int, metavar="0..9")
    e.add_argument("--vbr-min", type=int, metavar="KBPS")
    e.add_argument("--vbr-max", type=int, metavar="KBPS")
    e.add_argument("-q", "--quality", type=int, metavar="1..9")
    e.add_argument("-m", "--mode", choices=("stereo", "joint", "dual", "mono"))
    e.add_argument("--resample", type=int, metavar="HZ")
    e.add_argument("--lowpass", type=int, metavar="HZ", help="negative: none")
    e.add_argument("--highpass", type=int, metavar="HZ")
    e.add_argument("--no-info-frame", action="store_true")
    return p


def _settings(a):
    s = {}
    if a.bitrate is not None:
        s["bitrate"] = a.bitrate
    if a.quality is not None:
        s["quality"] = a.quality
    if a.vbr or a.vbr_quality is not None or a.vbr_min is not None or a.vbr_max is not None:
        s["vbr"] = True
    for name in ("vbr_quality", "vbr_min", "vbr_max", "mode", "highpass"):
        if getattr(a, name) is not None:
            s[name] = getattr(a, name)
    if a.resample is not None:
        s["output_rate"] = a.resample
    if a.lowpass is not None:
        s["lowpass"] = max(a.lowpass, 0)
    if a.no_info_frame:
        s["info_frame"] = False
    return s


def main(argv=None):
    a = _parser().parse_args(argv)
    client = None
    if a.scheduler:
        try:
            import distributed
        except ImportError:
            print("%s: --scheduler needs Dask (python3-distributed)" % PROGRAM, file=sys.stderr)
            return EXIT_USAGE
        try:
            client = distributed.Client(a.scheduler, timeout="%gs" % a.connect_timeout)
        except OSError as e:
            print("%s: %s: %s" % (PROGRAM, a.scheduler, e), file=sys.stderr)
            return EXIT_USAGE
    try:
        records = encode_library(a.src, a.dst, client=client, workers=a.workers, transfer=a.transfer,
                                 replay_gain=a.replay_gain, on_exists=a.on_exists,
                                 report=a.report,
                                 progress=not a.no_progress and sys.stderr.isatty(),
                                 **_settings(a))
    except (ValueError, TypeError, OSError, RuntimeError) as e:
        print("%s: %s" % (PROGRAM, e), file=sys.stderr)
        return EXIT_USAGE
    finally:
        if client is not None:
            client.close()
    counts = {}
    for r in records:
        counts[r["status"]] = counts.get(r["status"], 0) + 1
        if r["status"] == "failed":
            print("%s: %s" % (PROGRAM, r["error"]), file=sys.stderr)
    seconds = sum(r["seconds"] for r in records)
    mb = sum(r["bytes"] for r in records if r["status"] == "done") / 1e6
    print("%s: %d files: %s; %.1f MB written, %.1f s of encoding" % (
        PROGRAM, len(records),
        ", ".join("%d %s" % (n, s) for s, n in sorted(counts.items())) or "nothing to do",
        mb, seconds), file=sys.stderr)
    return EXIT_FAILED if counts.get("failed") else EXIT_DONE


if __name__ == "__main__":
    sys.exit(main())
