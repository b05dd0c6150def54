# krelcom.batch: a library encoded on a local pool, a LocalCluster of worker
# processes and a real scheduler with `dask worker` processes over TCP; the
# outputs against krelenc's bytes file for file, a worker killed mid-run, the
# client killed and started again, bad inputs failing alone.
import json
import os
import signal as signals
import socket
import subprocess
import sys
import time
import wave

import numpy as np
import pytest

from conftest import decode, signal, wide, write_flac, write_wav24

distributed = pytest.importorskip("distributed")
from krelcom import batch  # noqa: E402
from krelcom.batch import loudness  # noqa: E402

KRELENC = os.path.join(os.environ.get("KREL_BINARY_DIR", ""), "krelenc")
ENV = dict(os.environ)
# The three lines of settings: the batch's keywords, krelenc's options for them.
CBR = (dict(bitrate=192, quality=2), ["-b", "192", "-q", "2"])
VBR = (dict(vbr=True, vbr_quality=3, mode="stereo"), ["-V", "3", "-m", "stereo"])
MONO = (dict(bitrate=64, mode="mono", output_rate=22050), ["-b", "64", "-m", "mono",
                                                           "--resample", "22050"])


def write_wav(path, samples, rate):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with wave.open(path, "wb") as w:
        w.setnchannels(samples.shape[1])
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(samples.tobytes())


def make_library(root, seconds=0.6, count=6):
    """Albums in folders; mono and stereo, several rates, a name with spaces."""
    names = []
    shapes = [(2, 44100), (1, 44100), (2, 48000), (2, 32000), (1, 32000), (2, 44100)]
    for i in range(count):
        channels, rate = shapes[i % len(shapes)]
        rel = os.path.join("album %d" % (i % 3), "track %02d.wav" % i)
        write_wav(os.path.join(root, rel), signal(int(seconds * rate), channels, rate, seed=i),
                  rate)
        names.append(rel)
    return sorted(names)


def krelenc_bytes(source, options, tmp):
    out = os.path.join(tmp, "krelenc-%d.mp3" % abs(hash((source, tuple(options)))))
    subprocess.run([KRELENC] + options + [source, "-o", out], check=True, timeout=60,
                   capture_output=True)
    with open(out, "rb") as f:
        data = f.read()
    os.unlink(out)
    return data


def output_of(dst, rel):
    return os.path.join(dst, os.path.splitext(rel)[0] + ".mp3")


def assert_same_as_krelenc(src, dst, names, options, tmp):
    for rel in names:
        with open(output_of(dst, rel), "rb") as f:
            ours = f.read()
        assert ours == krelenc_bytes(os.path.join(src, rel), options, tmp), rel


def temps_left(dst):
    return [os.path.join(r, n) for r, _, files in os.walk(dst) for n in files
            if n.endswith(".part") or n.startswith(".krelcom-") and "journal" not in n]


def journal(dst):
    """The journal's entries; a line cut short by a killed run is no entry."""
    entries = []
    with open(os.path.join(dst, batch.JOURNAL_NAME)) as f:
        for line in f:
            try:
                entries.append(json.loads(line))
            except ValueError:
                pass
    return entries


@pytest.fixture(scope="module")
def cluster():
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=":0") as c:
        with distributed.Client(c) as client:
            yield c, client


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture(scope="module")
def scheduler():
    """A scheduler and two worker processes over TCP on localhost."""
    port = free_port()
    address = "tcp://127.0.0.1:%d" % port
    procs = [subprocess.Popen([sys.executable, "-m", "distributed.cli.dask_scheduler",
                               "--host", "127.0.0.1", "--port", str(port), "--no-dashboard"],
                              env=ENV, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)]
    for _ in range(2):
        procs.append(subprocess.Popen([sys.executable, "-m", "distributed.cli.dask_worker",
                                       address, "--nthreads", "1", "--no-dashboard",
                                       "--no-nanny"],
                                      env=ENV, stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL))
    try:
        with distributed.Client(address, timeout="30s") as client:
            client.wait_for_workers(2, timeout=60)
        yield address, procs
    finally:
        for p in reversed(procs):
            p.terminate()
        for p in reversed(procs):
            try:
                p.wait(timeout=20)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait(timeout=20)


# ---- Outputs equal krelenc's -------------------------------------------------------------

@pytest.mark.parametrize("transfer", batch.TRANSFERS)
def test_local_cluster_outputs_equal_krelenc(cluster, transfer, tmp_path):
    src, dst = str(tmp_path / "src"), str(tmp_path / "dst")
    names = make_library(src)
    settings, options = CBR
    records = batch.encode_library(src, dst, client=cluster[1], transfer=transfer, **settings)
    assert sorted(r["status"] for r in records) == ["done"] * len(names)
    assert_same_as_krelenc(src, dst, names, options, str(tmp_path))
    # Each output is a whole stream of the input's length.
    rel = names[0]
    d = decode(open(output_of(dst, rel), "rb").read())
    assert d.ok and d.rate == 44100
    assert not temps_left(dst)


@pytest.mark.parametrize("transfer", batch.TRANSFERS)
def test_scheduler_over_tcp_outputs_equal_krelenc(scheduler, transfer, tmp_path):
    src, dst = str(tmp_path / "src"), str(tmp_path / "dst")
    names = make_library(src)
    settings, options = VBR
    with distributed.Client(scheduler[0], timeout="30s") as client:
        records = batch.encode_library(src, dst, client=client, transfer=transfer, **settings)
    assert {r["status"] for r in records} == {"done"}
    assert_same_as_krelenc(src, dst, names, options, str(tmp_path))


@pytest.mark.parametrize("settings,options", [CBR, MONO])
def test_local_pool_outputs_equal_krelenc(settings, options, tmp_path):
    src, dst = str(tmp_path / "src"), str(tmp_path / "dst")
    names = make_library(src)
    records = batch.encode_library(src, dst, workers=2, **settings)
    assert {r["status"] for r in records} == {"done"}
    assert_same_as_krelenc(src, dst, names, options, str(tmp_path))
    # A list of paths: outputs by base name.
    listed = [os.path.join(src, n) for n in names[:2]]
    flat = str(tmp_path / "flat")
    batch.encode_library(listed, flat, workers=2, **settings)
    assert sorted(os.listdir(flat)) == sorted(
        [batch.JOURNAL_NAME, ".krelcom-journal.lock"]
        + [os.path.splitext(os.path.basename(p))[0] + ".mp3" for p in listed])


# ---- The journal: a run started again ------------------------------------------------------

def test_run_again_skips_what_is_up_to_date_and_redoes_the_rest(tmp_path):
    src, dst = str(tmp_path / "src"), str(tmp_path / "dst")
    names = make_library(src)
    settings, options = CBR
    batch.encode_library(src, dst, workers=2, **settings)
    mtimes = {n: os.stat(output_of(dst, n)).st_mtime_ns for n in names}

    again = batch.encode_library(src, dst, workers=2, **settings)
    assert {r["status"] for r in again} == {"up to date"}
    assert {n: os.stat(output_of(dst, n)).st_mtime_ns for n in names} == mtimes

    changed, touched, gone = names[0], names[1], names[2]
    rate = 44100
    write_wav(os.path.join(src, changed), signal(rate, 2, rate, seed=99), rate)
    t = time.time() + 5
    os.utime(os.path.join(src, touched), (t, t))
    os.unlink(output_of(dst, gone))
    third = {os.path.relpath(r["source"], src): r["status"]
             for r in batch.encode_library(src, dst, workers=2, **settings)}
    assert third[changed] == "done"
    assert third[touched] == "up to date"
    assert third[gone] == "done"
    assert all(third[n] == "up to date" for n in names[3:])
    assert_same_as_krelenc(src, dst, names, options, str(tmp_path))

    # Other settings make every output out of date.
    fourth = batch.encode_library(src, dst, workers=2, **VBR[0])
    assert {r["status"] for r in fourth} == {"done"}
    assert_same_as_krelenc(src, dst, names, VBR[1], str(tmp_path))


@pytest.mark.parametrize("on_exists,status,kept", [
    ("skip", "exists", True), ("replace", "done", False), ("fail", "failed", True)])
def test_an_output_the_journal_does_not_know(on_exists, status, kept, tmp_path):
    src, dst = str(tmp_path / "src"), str(tmp_path / "dst")
    names = make_library(src, count=2)
    foreign = output_of(dst, names[0])
    os.makedirs(os.path.dirname(foreign))
    with open(foreign, "wb") as f:
        f.write(b"someone else's file")
    records = {os.path.relpath(r["source"], src): r
               for r in batch.encode_library(src, dst, workers=1, on_exists=on_exists, **CBR[0])}
    assert records[names[0]]["status"] == status
    assert records[names[1]]["status"] == "done"
    assert (open(foreign, "rb").read() == b"someone else's file") == kept
    if status == "failed":
        assert records[names[0]]["error"] == "%s: File exists" % foreign


def test_illegal_settings_and_model_fail_before_any_work(tmp_path):
    src, dst = str(tmp_path / "src"), str(tmp_path / "dst")
    make_library(src, count=1)
    for kwargs in (dict(bitrate=100), dict(quality=0), dict(transfer="ftp"), dict(on_exists="x")):
        with pytest.raises(ValueError):
            batch.encode_library(src, dst, workers=1, **kwargs)
    with pytest.raises(TypeError):
        batch.encode_library(src, dst, workers=1, bitrat=128)
    assert not os.path.exists(os.path.join(dst, "album 0"))
    for args, text in ((["-b", "100"], "bitrate=100: allowed are"),
                       (["--scheduler", "tcp://127.0.0.1:%d" % free_port(), "--connect-timeout", "1"],
                        "tcp://127.0.0.1")):
        r = subprocess.run([sys.executable, "-m", "krelcom.batch", src, dst] + args, env=ENV,
                           capture_output=True, text=True, timeout=120)
        assert r.returncode == 2 and text in r.stderr, r.stderr
    r = subprocess.run([sys.executable, "-m", "krelcom.batch", src, dst, "-j", "1"], env=ENV,
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 0 and "1 done" in r.stderr, r.stderr


# ---- Bad inputs fail alone ------------------------------------------------------------------

def test_bad_inputs_fail_alone_with_krelenc_messages(tmp_path):
    src = str(tmp_path / "src")
    good = make_library(src, count=3)
    with open(os.path.join(src, good[0]), "rb") as f:
        head = f.read(40)
    bad = {}
    bad["cut.wav"] = head
    bad["text.aiff"] = b"this is a letter, not a sound file\n" * 20
    bad["empty.flac"] = b""
    for name, data in bad.items():
        with open(os.path.join(src, name), "wb") as f:
            f.write(data)
    os.symlink("nowhere.wav", os.path.join(src, "dangling.wav"))
    unreadable = ["dangling.wav"]
    if os.geteuid() != 0:
        locked = os.path.join(src, "locked.wav")
        with open(locked, "wb") as f:
            f.write(open(os.path.join(src, good[0]), "rb").read())
        os.chmod(locked, 0)
        unreadable.append("locked.wav")
    # Names that cannot be written: a folder under the output's name, a file
    # where the output's folder must be.
    write_wav(os.path.join(src, "blocked.wav"), signal(4410, 2), 44100)
    write_wav(os.path.join(src, "sub", "inner.wav"), signal(4410, 2), 44100)
    failing = sorted(list(bad) + unreadable + ["blocked.wav", os.path.join("sub", "inner.wav")])

    for transfer in batch.TRANSFERS:
        dst = str(tmp_path / ("dst-" + transfer))
        os.makedirs(os.path.join(dst, "blocked.mp3"))
        with open(os.path.join(dst, "sub"), "w") as f:
            f.write("a file")
        report = str(tmp_path / ("report-%s.jsonl" % transfer))
        r = subprocess.run([sys.executable, "-m", "krelcom.batch", src, dst, "-j", "2",
                            "--transfer", transfer, "--report", report, "-b", "192", "-q", "2",
                            "--on-exists", "replace"],
                           env=ENV, capture_output=True, text=True, timeout=120)
        assert r.returncode == 1, r.stderr
        with open(report) as f:
            records = {os.path.relpath(x["source"], src): x for x in map(json.loads, f)}
        assert sorted(n for n, x in records.items() if x["status"] == "failed") == failing
        for name in failing:
            k = subprocess.run([KRELENC, "-b", "192", "-q", "2", os.path.join(src, name), "-o",
                                output_of(dst, name)], capture_output=True, text=True,
                               timeout=60)
            assert k.returncode != 0
            expected = k.stderr.splitlines()[0]
            assert expected.startswith("krelenc: ")
            assert records[name]["error"] == expected[len("krelenc: "):], transfer
            assert "krelcom.batch: " + records[name]["error"] in r.stderr
        assert all(records[n]["status"] == "done" for n in good)
        assert_same_as_krelenc(src, dst, good, CBR[1], str(tmp_path))
        assert not os.path.exists(output_of(dst, "cut.wav"))
        assert not temps_left(dst)


# ---- Workers and clients that die ---------------------------------------------------------

_SECONDS_FOR_KILLING = []


def seconds_for_killing():
    """Seconds of audio per file that make a file of a run take some 0.15 s
    to encode here (an instrumented build is many times slower): long enough
    to kill a process mid-run, short enough for the test's time."""
    if not _SECONDS_FOR_KILLING:
        import tempfile

        import krelcom

        with tempfile.TemporaryDirectory() as d:
            wav = os.path.join(d, "probe.wav")
            write_wav(wav, signal(5 * 44100, 2, 44100), 44100)
            start = time.monotonic()
            krelcom.encode_file(wav, os.path.join(d, "probe.mp3"), bitrate=128, quality=1)
            per_second = (time.monotonic() - start) / 5
        _SECONDS_FOR_KILLING.append(min(30.0, max(1.0, 0.15 / max(per_second, 1e-6))))
    return _SECONDS_FOR_KILLING[0]


def wait_for(predicate, timeout=60):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(0.02)
    return False


def done_in_journal(dst):
    path = os.path.join(dst, batch.JOURNAL_NAME)
    if not os.path.exists(path):
        return []
    entries = []
    with open(path) as f:
        for line in f:
            try:
                entries.append(json.loads(line))
            except ValueError:
                pass  # the line being written
    return [e for e in entries if e["status"] == "done"]


@pytest.mark.parametrize("transfer", batch.TRANSFERS)
def test_worker_killed_mid_run_every_file_written_once(cluster, transfer, tmp_path):
    c, client = cluster
    src, dst = str(tmp_path / "src"), str(tmp_path / "dst")
    names = make_library(src, seconds=seconds_for_killing(), count=16)
    settings, options = (dict(bitrate=128, quality=1), ["-b", "128", "-q", "1"])
    import threading

    out = {}
    run = threading.Thread(target=lambda: out.setdefault("records", batch.encode_library(
        src, dst, client=client, transfer=transfer, **settings)))
    run.start()
    try:
        assert wait_for(lambda: len(done_in_journal(dst)) >= 2)
        busy = [w for w, tasks in client.processing().items() if tasks]
        assert busy, "no worker was encoding"
        pids = client.run(os.getpid, workers=busy[:1])
        os.kill(next(iter(pids.values())), signals.SIGKILL)
        killed_at = len(done_in_journal(dst))
    finally:
        run.join(timeout=240)
    assert not run.is_alive()
    assert killed_at < len(names), "the run ended before the worker was killed"
    records = out["records"]
    assert sorted(os.path.relpath(r["source"], src) for r in records) == names
    assert {r["status"] for r in records} == {"done"}
    done = [e["source"] for e in journal(dst) if e["status"] == "done"]
    assert sorted(done) == names  # once each
    assert_same_as_krelenc(src, dst, names, options, str(tmp_path))
    assert not temps_left(dst)
    client.wait_for_workers(2, timeout=60)  # the nanny starts it again for the next test


def test_client_killed_and_started_again_finishes_only_what_was_left(scheduler, tmp_path):
    src, dst = str(tmp_path / "src"), str(tmp_path / "dst")
    names = make_library(src, seconds=seconds_for_killing(), count=16)
    options = ["-b", "128", "-q", "1"]
    command = [sys.executable, "-m", "krelcom.batch", src, dst, "--scheduler", scheduler[0],
               "--transfer", "shared"] + options
    first = subprocess.Popen(command, env=ENV, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        assert wait_for(lambda: len(done_in_journal(dst)) >= 2)
    finally:
        os.killpg(first.pid, signals.SIGKILL)
        first.wait(timeout=30)
    recorded = {e["source"] for e in done_in_journal(dst)}
    # A worker may still land the files it had; nothing else changes.
    time.sleep(1)
    assert recorded and len(recorded) < len(names), "the first run was not cut short"
    mtimes = {n: os.stat(output_of(dst, n)).st_mtime_ns for n in recorded}
    lines_before = len(journal(dst))

    report = str(tmp_path / "report.jsonl")
    r = subprocess.run(command + ["--report", report], env=ENV, capture_output=True, text=True,
                       timeout=180)
    assert r.returncode == 0, r.stderr
    with open(report) as f:
        statuses = {os.path.relpath(x["source"], src): x["status"] for x in map(json.loads, f)}
    assert sorted(statuses) == names
    assert {n for n, s in statuses.items() if s == "up to date"} == recorded
    assert all(statuses[n] in ("done", "exists") for n in names if n not in recorded)
    assert {n: os.stat(output_of(dst, n)).st_mtime_ns for n in recorded} == mtimes
    # The journal of the second run: the files encoded then, once each.
    added = [e["source"] for e in journal(dst)[lines_before:]]
    assert sorted(added) == sorted(n for n, s in statuses.items() if s == "done")
    assert_same_as_krelenc(src, dst, names, options, str(tmp_path))
    assert not temps_left(dst)


# ---- ReplayGain as a map and a reduce -----------------------------------------------------

def make_albums(root):
    """Two albums of tracks at different levels (mono among them) and one too
    short to measure (under one 400 ms block)."""
    shapes = {"first/a.wav": (2, 44100, 3.0, 1.0), "first/b.wav": (1, 32000, 2.0, 0.3),
              "first/c.wav": (2, 48000, 4.0, 0.05), "first/short.wav": (2, 44100, 0.3, 1.0),
              "second/d.wav": (2, 22050, 1.5, 0.7), "second/e.wav": (2, 44100, 2.5, 0.2)}
    for i, (rel, (channels, rate, seconds, scale)) in enumerate(sorted(shapes.items())):
        x = np.round(signal(int(seconds * rate), channels, rate, seed=i) * scale).astype(np.int16)
        write_wav(os.path.join(root, rel), x, rate)
    return sorted(shapes)


def id3_split(data):
    """(the tag's TXXX texts, the stream after the tag)."""
    if data[:3] != b"ID3":
        return {}, data
    size = sum(c << (7 * (3 - i)) for i, c in enumerate(data[6:10]))
    return loudness.read_gain_tag(data), data[10 + size:]


@pytest.mark.parametrize("transfer", batch.TRANSFERS)
def test_album_gain_over_the_cluster_equals_krelenc(cluster, transfer, tmp_path):
    src, dst, ref = str(tmp_path / "src"), str(tmp_path / "dst"), str(tmp_path / "ref")
    names = make_albums(src)
    records = batch.encode_library(src, dst, client=cluster[1], transfer=transfer,
                                   replay_gain="album", bitrate=96)
    by_name = {os.path.relpath(r["source"], src): r for r in records}
    assert {r["status"] for r in records} == {"done"}
    for album in ("first", "second"):
        members = [n for n in names if n.startswith(album + "/")]
        os.makedirs(os.path.join(ref, album))
        subprocess.run([KRELENC, "--replay-gain", "-b", "96", "--output-dir",
                        os.path.join(ref, album)] + [os.path.join(src, n) for n in members],
                       check=True, capture_output=True, timeout=60)
        for n in members:
            # krelenc's file byte for byte: the tag (texts and padding), the
            # track gain in the information frame, the stream.
            ours = open(output_of(dst, n), "rb").read()
            theirs = open(output_of(ref, n), "rb").read()
            assert id3_split(ours)[0] == id3_split(theirs)[0], n
            assert ours == theirs, n
            assert decode(id3_split(ours)[1]).ok
    assert by_name["first/short.wav"]["gain"] is None
    assert any("no album gain" in w for w in by_name["first/short.wav"]["warnings"])
    assert len({by_name[n]["gain"]["album"] for n in names if n.startswith("first/")
                and n != "first/short.wav"}) == 1
    assert by_name["first/a.wav"]["gain"]["album"] != by_name["second/d.wav"]["gain"]["album"]

    # One track of an album changed: that album's files are all redone (their
    # album gain changes), the other album's are up to date.
    x = np.round(signal(44100 * 2, 2, 44100, seed=42) * 0.9).astype(np.int16)
    write_wav(os.path.join(src, "second/e.wav"), x, 44100)
    again = {os.path.relpath(r["source"], src): r["status"]
             for r in batch.encode_library(src, dst, client=cluster[1], transfer=transfer,
                                           replay_gain="album", bitrate=96)}
    assert {n: s for n, s in again.items() if n.startswith("second/")} == {
        "second/d.wav": "done", "second/e.wav": "done"}
    assert {s for n, s in again.items() if n.startswith("first/")} == {"up to date"}
    again_ref = os.path.join(ref, "second2")
    os.makedirs(again_ref)
    subprocess.run([KRELENC, "--replay-gain", "-b", "96", "--output-dir", again_ref,
                    os.path.join(src, "second/d.wav"), os.path.join(src, "second/e.wav")],
                   check=True, capture_output=True, timeout=60)
    for n in ("d", "e"):
        assert open(os.path.join(dst, "second", n + ".mp3"), "rb").read() == \
            open(os.path.join(again_ref, n + ".mp3"), "rb").read(), n


def test_track_gain_on_the_local_pool_equals_krelenc(tmp_path):
    src, dst, ref = str(tmp_path / "src"), str(tmp_path / "dst"), str(tmp_path / "ref")
    names = make_albums(src)
    # krelenc's own default bitrate is lower below 32 kHz: both given one.
    batch.encode_library(src, dst, workers=2, replay_gain="track", bitrate=128)
    os.makedirs(ref)
    for n in names:
        out = os.path.join(ref, n.replace("/", "_") + ".mp3")
        subprocess.run([KRELENC, "--replay-gain", "-b", "128", os.path.join(src, n), "-o", out],
                       check=True, capture_output=True, timeout=60)
        ours, theirs = open(output_of(dst, n), "rb").read(), open(out, "rb").read()
        assert id3_split(ours)[0] == id3_split(theirs)[0], n
        assert ours == theirs, n
        assert ("REPLAYGAIN_ALBUM_GAIN" in id3_split(ours)[0]) is False


def make_wide_albums(root):
    """Albums of FLAC (16 and 24 bits) and 24-bit WAV files, whose gains need
    the readers: 24-bit samples with low bytes to round, mono among them."""
    shapes = {"hi/a.flac": (2, 44100, 2.5, 0.8, 24), "hi/b.wav": (1, 48000, 2.0, 0.2, 24),
              "hi/c.flac": (2, 32000, 1.5, 0.05, 16), "lo/d.wav": (2, 44100, 1.2, 0.5, 24),
              "lo/e.flac": (1, 22050, 1.8, 0.3, 24)}
    for i, (rel, (channels, rate, seconds, scale, bits)) in enumerate(sorted(shapes.items())):
        x = np.round(signal(int(seconds * rate), channels, rate, seed=i) * scale).astype(np.int16)
        values = wide(x, seed=i) if bits == 24 else x
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if rel.endswith(".flac"):
            write_flac(path, values, rate, bits)
        else:
            write_wav24(path, values, rate)
    return sorted(shapes)


@pytest.mark.parametrize("mode", ["album", "track"])
def test_gains_of_flac_and_24_bit_inputs_equal_krelenc(mode, tmp_path):
    src, dst, ref = str(tmp_path / "src"), str(tmp_path / "dst"), str(tmp_path / "ref")
    names = make_wide_albums(src)
    records = batch.encode_library(src, dst, workers=2, replay_gain=mode, vbr=True,
                                   vbr_quality=4)
    assert {r["status"] for r in records} == {"done"}
    assert all(r["gain"] is not None and not r["warnings"] for r in records), records
    options = ["--replay-gain", "-V", "4"]
    for album in ("hi", "lo"):
        members = [n for n in names if n.startswith(album + "/")]
        runs = [members] if mode == "album" else [[n] for n in members]
        for run in runs:
            out = os.path.join(ref, os.path.dirname(run[0]))
            os.makedirs(out, exist_ok=True)
            subprocess.run([KRELENC] + options + ["--output-dir", out] +
                           [os.path.join(src, n) for n in run], check=True, capture_output=True,
                           timeout=60)
        for n in members:
            ours = open(output_of(dst, n), "rb").read()
            theirs = open(output_of(ref, n), "rb").read()
            texts = id3_split(ours)[0]
            assert texts == id3_split(theirs)[0], n
            assert ("REPLAYGAIN_ALBUM_GAIN" in texts) == (mode == "album"), n
            assert ours == theirs, n


def pool_processes():
    """The local pool's worker processes (children of this one)."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % pid) as f:
                parent = int(f.read().rsplit(")", 1)[1].split()[1])
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                command = f.read()
        except OSError:
            continue
        if parent == os.getpid() and b"spawn_main" in command:
            found.append(int(pid))
    return found


def test_local_pool_process_killed_mid_run_every_file_written_once(tmp_path):
    import threading

    src, dst = str(tmp_path / "src"), str(tmp_path / "dst")
    names = make_library(src, seconds=seconds_for_killing(), count=16)
    settings, options = (dict(bitrate=128, quality=1), ["-b", "128", "-q", "1"])
    out = {}
    run = threading.Thread(target=lambda: out.setdefault("records", batch.encode_library(
        src, dst, workers=2, **settings)))
    run.start()
    try:
        assert wait_for(lambda: len(done_in_journal(dst)) >= 2 and pool_processes())
        os.kill(pool_processes()[0], signals.SIGKILL)
        killed_at = len(done_in_journal(dst))
    finally:
        run.join(timeout=240)
    assert not run.is_alive()
    assert killed_at < len(names), "the run ended before the process was killed"
    records = out["records"]
    assert sorted(os.path.relpath(r["source"], src) for r in records) == names
    assert {r["status"] for r in records} == {"done"}
    assert sorted(e["source"] for e in journal(dst) if e["status"] == "done") == names
    assert_same_as_krelenc(src, dst, names, options, str(tmp_path))
    assert not temps_left(dst)


def test_a_journal_line_cut_short_costs_only_that_file(tmp_path):
    src, dst = str(tmp_path / "src"), str(tmp_path / "dst")
    names = make_library(src, count=3)
    batch.encode_library(src, dst, workers=1, **CBR[0])
    path = os.path.join(dst, batch.JOURNAL_NAME)
    with open(path, "rb") as f:
        lines = f.read().splitlines(keepends=True)
    # The last line half-written, as by a run killed while writing it.
    with open(path, "wb") as f:
        f.write(b"".join(lines[:-1]) + lines[-1][:len(lines[-1]) // 2])
    cut = json.loads(lines[-1])["source"]
    statuses = {os.path.relpath(r["source"], src): r["status"]
                for r in batch.encode_library(src, dst, workers=1, on_exists="replace",
                                              **CBR[0])}
    assert statuses == {n: "done" if n == cut else "up to date" for n in names}
    third = batch.encode_library(src, dst, workers=1, **CBR[0])
    assert {r["status"] for r in third} == {"up to date"}
