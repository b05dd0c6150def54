# Feeding a stream in pieces of any size gives the bytes of one call.
import numpy as np
import pytest

import krelcom
from conftest import signal

FRAMES = 20000


def chunked(samples, sizes, **settings):
    with krelcom.Encoder(**settings) as e:
        out, at, i = [], 0, 0
        while at < len(samples):
            n = sizes[i % len(sizes)]
            out.append(e.encode(samples[at:at + n]))
            at, i = at + n, i + 1
        out.append(e.finish())
        frame = e.info_frame()
    stream = b"".join(out)
    return (frame + stream[len(frame):]) if frame else stream


SIZES = {"1": [1], "575": [575], "576": [576], "1152": [1152], "4096": [4096],
         "random": list(np.random.RandomState(3).randint(0, 3000, 40)),
         "empty calls between": [0, 700, 0, 0, 1500]}


@pytest.mark.parametrize("settings", [dict(), dict(vbr=True, vbr_quality=3),
                                      dict(channels=1, rate=48000, output_rate=24000)],
                         ids=["cbr_stereo", "vbr_stereo", "mono_resampled"])
@pytest.mark.parametrize("sizes", list(SIZES.values()), ids=list(SIZES))
def test_pieces_of_any_size_give_the_bytes_of_one_call(settings, sizes):
    channels = settings.get("channels", 2)
    pcm = signal(FRAMES, channels, settings.get("rate", 44100), seed=11)
    samples = pcm if channels == 2 else pcm[:, 0]
    whole = krelcom.encode(samples, **{"rate": 44100, **settings})
    assert chunked(samples, sizes, **settings) == whole


# Once Ctrl-C waited for the whole call (seconds for a long array), and then
# the bytes of every sample the encoder had taken were lost.
@pytest.mark.parametrize("then", ["finish", "encode more"])
def test_a_signal_during_a_long_encode_stops_it_between_blocks_and_loses_nothing(then):
    import signal as signals

    pcm = np.tile(signal(44100, 2, seed=5), (120, 1))  # two minutes

    def interrupt(signum, frame):
        raise KeyboardInterrupt

    before = signals.signal(signals.SIGALRM, interrupt)
    try:
        with krelcom.Encoder(info_frame=False) as e:
            with pytest.raises(KeyboardInterrupt) as caught:
                signals.setitimer(signals.ITIMER_REAL, 0.05)
                e.encode(pcm)
            signals.setitimer(signals.ITIMER_REAL, 0)
            taken = caught.value.frames_taken
            assert 0 < taken < len(pcm)
            assert taken % 8192 == 0, "stopped between blocks"
            if then == "finish":
                stream, upto = e.finish(), taken
            else:
                upto = taken + 30000
                stream = e.encode(pcm[taken:upto]) + e.finish()
    finally:
        signals.setitimer(signals.ITIMER_REAL, 0)
        signals.signal(signals.SIGALRM, before)
    assert stream == krelcom.encode(pcm[:upto], 44100, info_frame=False)
