# Threads: eight streams at once each give their alone bytes; one Encoder
# shared by two threads takes their calls one at a time; an encoding call
# lets other Python threads run, and so does reading a file's samples.
import sys
import threading

import numpy as np

import krelcom
from conftest import signal, wide, write_flac

SETTINGS = [dict(), dict(vbr=True), dict(bitrate=64, quality=2), dict(rate=48000, mode="mono"),
            dict(rate=22050, bitrate=32), dict(vbr=True, vbr_quality=0, quality=9),
            dict(rate=32000, mode="stereo", bitrate=256), dict(rate=44100, output_rate=16000)]


def test_eight_threads_at_once_each_give_their_alone_bytes():
    signals = [signal(40000, 2, s.get("rate", 44100), seed=20 + i) for i, s in enumerate(SETTINGS)]
    alone = [krelcom.encode(x, **{"rate": 44100, **s}) for x, s in zip(signals, SETTINGS)]
    results = [None] * len(SETTINGS)
    start = threading.Barrier(len(SETTINGS))

    def work(i):
        start.wait()
        with krelcom.Encoder(**SETTINGS[i]) as e:
            out = [e.encode(signals[i][at:at + 3000]) for at in range(0, 40000, 3000)]
            out.append(e.finish())
            frame = e.info_frame()
        stream = b"".join(out)
        results[i] = frame + stream[len(frame):] if frame else stream

    threads = [threading.Thread(target=work, args=(i,)) for i in range(len(SETTINGS))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for i, (got, want) in enumerate(zip(results, alone)):
        assert got == want, "stream %d (%s)" % (i, SETTINGS[i])


def test_one_encoder_shared_by_two_threads_takes_their_calls_one_at_a_time():
    # Both threads feed the same block, so any order of the calls is the
    # same input; interleaved calls would garble the stream.
    block = signal(1000, 2, seed=5)
    rounds = 60
    reference = krelcom.Encoder(vbr=True)
    expected = sum(len(reference.encode(block)) for _ in range(2 * rounds))
    expected += len(reference.finish())
    shared = krelcom.Encoder(vbr=True)
    sizes = []
    lock = threading.Lock()

    def feed():
        for _ in range(rounds):
            n = len(shared.encode(block))
            with lock:
                sizes.append(n)

    threads = [threading.Thread(target=feed) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    total = sum(sizes) + len(shared.finish())
    assert total == expected
    assert shared.facts == reference.facts
    assert shared.info_frame() == reference.info_frame()


def test_an_encoding_call_lets_other_threads_run():
    long_signal = np.tile(signal(44100, 2), (20, 1))  # 20 s
    encoder = krelcom.Encoder(quality=2)
    started, done = threading.Event(), threading.Event()

    def encode():
        started.set()
        encoder.encode(long_signal)
        done.set()

    # A long switch interval: a thread that keeps the GIL through its call
    # gets from started.set() to done.set() without this one running at all.
    interval = sys.getswitchinterval()
    sys.setswitchinterval(2.0)
    try:
        t = threading.Thread(target=encode)
        t.start()
        started.wait()
        ticks = 0
        while not done.is_set():
            ticks += 1
        t.join()
    finally:
        sys.setswitchinterval(interval)
    encoder.close()
    assert ticks > 1000


def test_reading_a_file_lets_other_threads_run(tmp_path):
    path = tmp_path / "long.flac"
    write_flac(path, wide(np.tile(signal(44100, 2), (30, 1))), 44100, 24)  # 30 s
    started, done = threading.Event(), threading.Event()
    got = []

    def read():
        started.set()
        got.append(krelcom.read_samples(path))
        done.set()

    # As above: only a call without the GIL lets this thread count meanwhile.
    interval = sys.getswitchinterval()
    sys.setswitchinterval(2.0)
    try:
        t = threading.Thread(target=read)
        t.start()
        started.wait()
        ticks = 0
        while not done.is_set():
            ticks += 1
        t.join()
    finally:
        sys.setswitchinterval(interval)
    assert len(got[0].data) == 30 * 44100 * 2 * 2
    assert ticks > 1000


# An encoding call takes the GIL between blocks (for signals) while it holds
# its stream: a call on the same stream from a thread holding the GIL must
# let go of it while it waits, or neither goes on.
def test_asking_a_stream_while_another_thread_encodes_it_does_not_stall():
    pcm = np.tile(signal(44100, 2, seed=9), (20, 1))
    out = []
    with krelcom.Encoder(info_frame=False) as e:
        worker = threading.Thread(target=lambda: out.append(e.encode(pcm)))
        worker.start()
        asked = [e.facts for _ in range(20)]
        worker.join(timeout=120)
        assert not worker.is_alive()
        assert asked == [None] * 20, "not finished yet"
        stream = out[0] + e.finish()
    assert stream == krelcom.encode(pcm, 44100, info_frame=False)
