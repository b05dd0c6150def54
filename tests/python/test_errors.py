# Bad input of every kind is a clear Python exception, and the stream it was
# given to goes on as if the bad call had not been made.
import array
import ctypes
import gc

import numpy as np
import pytest

import krelcom
from conftest import signal

# (settings, exception, words the message must hold)
BAD_SETTINGS = [
    (dict(rate=999), ValueError, ["rate=999", "1000 to 192000 Hz"]),
    (dict(rate=44100.0), TypeError, ["rate", "integer"]),
    (dict(channels=3), ValueError, ["channels=3", "1, 2"]),
    (dict(bitrate=129), ValueError, ["bitrate=129", "320", "160"]),
    (dict(bitrate=320, output_rate=22050), ValueError, ["bitrate=320", "output_rate=22050", "160"]),
    (dict(quality=0), ValueError, ["quality=0", "1 (best, slowest) to 9"]),
    (dict(quality=10), ValueError, ["quality=10"]),
    (dict(vbr="yes"), TypeError, ["vbr", "True or False"]),
    (dict(vbr=True, vbr_quality=10), ValueError, ["vbr_quality=10", "0 (best) to 9"]),
    (dict(vbr_quality=-1), ValueError, ["vbr_quality=-1"]),
    (dict(vbr=True, vbr_min=100), ValueError, ["vbr_min=100", "table"]),
    (dict(vbr=True, vbr_min=256, vbr_max=128), ValueError, ["vbr_min=256", "vbr_max=128"]),
    (dict(mode="surround"), ValueError, ["mode='surround'", "'joint'", "'mono'"]),
    (dict(mode=["joint"]), ValueError, ["mode=['joint']"]),
    (dict(output_rate=44000), ValueError, ["output_rate=44000", "22050", "48000"]),
    (dict(lowpass=-5), ValueError, ["lowpass=-5", "0 (none)"]),
    (dict(highpass=10 ** 6), ValueError, ["highpass=1000000"]),
    (dict(crc="yes"), TypeError, ["crc", "True or False"]),
    (dict(crc=2), TypeError, ["crc"]),
    (dict(quality=-1), ValueError, ["quality=-1", "1 to 9"]),
    (dict(threads=1.5), TypeError, ["threads", "integer"]),
    (dict(threads=2 ** 31), ValueError, ["threads=2147483648", "-2147483648 to 2147483647"]),
    (dict(lowpass_width=-2 ** 31 - 1), ValueError, ["lowpass_width=-2147483649"]),
    (dict(vbr_max_bitrate=100), ValueError, ["vbr_max_bitrate=100", "table"]),
    (dict(vbr_min_bitrate=256, vbr_max=128), ValueError, ["vbr_min_bitrate=256", "vbr_max=128"]),
    (dict(vbr_min=64, vbr_min_bitrate=64), TypeError, ["vbr_min_bitrate given twice"]),
    (dict(bitrat=128), TypeError, ["unknown setting bitrat", "bitrate"]),
    (dict(info_frame=2), TypeError, ["info_frame"]),
    # Each value legal, the combination refused by the component.
    (dict(rate=8000, bitrate=320), ValueError, ["refused", "rate=8000", "bitrate=320", "table"]),
    (dict(rate=44100, vbr=True, vbr_min=8, output_rate=44100), ValueError, ["refused", "vbr_min=8"]),
]


@pytest.mark.parametrize("settings,error,words", BAD_SETTINGS,
                         ids=[",".join(map(str, s[0].items())) for s in BAD_SETTINGS])
def test_bad_settings_name_the_setting_and_its_allowed_values(settings, error, words):
    with pytest.raises(error) as caught:
        krelcom.Encoder(**settings)
    for w in words:
        assert w in str(caught.value)


def test_numpy_integers_are_integers_and_bools_are_not():
    krelcom.Encoder(rate=np.int64(48000), bitrate=np.int32(160)).close()
    with pytest.raises(TypeError):
        krelcom.Encoder(bitrate=True)


# (samples for a stereo encoder, words the message must hold)
BAD_SAMPLES = [
    (np.zeros((100, 2), np.int32), ["format 'i'", "int16, float32 or float64"]),
    (np.zeros((100, 2), np.uint16), ["format 'H'"]),
    (np.zeros((100, 2), np.complex64), ["int16, float32 or float64"]),
    (np.zeros((100, 2), ">i2"), ["format '>h'"]),
    (np.zeros((100, 3), np.int16), ["more than two channels"]),
    (np.zeros((100, 1), np.int16), ["(n, 1)", "2 channel(s)"]),
    (np.zeros((10, 2, 2), np.int16), ["3 dimensions"]),
    (np.zeros(101, np.int16), ["101 values", "2 interleaved"]),
    (b"\x00\x01\x02", ["in pairs"]),
    (array.array("i", [0, 0]), ["format 'i'"]),
    ([0, 0, 0, 0], []),  # no buffer protocol at all: TypeError below
]


@pytest.mark.parametrize("samples,words", BAD_SAMPLES, ids=[str(i) for i in range(len(BAD_SAMPLES))])
def test_bad_samples_are_refused_and_the_stream_goes_on(samples, words):
    good = signal(6000, 2)
    reference = krelcom.encode(good, 44100, info_frame=False)
    with krelcom.Encoder(info_frame=False) as e:
        first = e.encode(good[:3000])
        with pytest.raises((ValueError, TypeError)) as caught:
            e.encode(samples)
        for w in words:
            assert w in str(caught.value)
        stream = first + e.encode(good[3000:]) + e.finish()
    assert stream == reference


def test_nan_is_refused_with_its_place_and_nothing_of_the_call_is_encoded():
    good = signal(6000, 2)
    reference = krelcom.encode(good, 44100, info_frame=False)
    x = good / 32768.0
    x[4321, 1] = np.nan
    with krelcom.Encoder(info_frame=False) as e:
        first = e.encode(x[:3000])
        with pytest.raises(ValueError, match="NaN at frame 1321, channel 1"):
            e.encode(x[3000:])
        stream = first + e.encode(good[3000:]) + e.finish()
    assert stream == reference


def test_calls_out_of_order_raise_and_name_the_state():
    e = krelcom.Encoder()
    assert e.facts is None
    with pytest.raises(krelcom.Error) as caught:
        e.info_frame()
    assert caught.value.hresult == 0x8000FFFF
    e.encode(signal(3000, 2))
    e.finish()
    assert e.finished and e.facts.frames > 0
    for call in (lambda: e.encode(signal(10, 2)), e.finish):
        with pytest.raises(krelcom.Error, match="the stream is over") as caught:
            call()
        assert caught.value.hresult == 0x8000FFFF
        assert "A call out of order" in str(caught.value), "the result's own text"
    e.close()
    assert e.closed
    for call in (lambda: e.encode(signal(10, 2)), e.finish, e.info_frame):
        with pytest.raises(ValueError, match="closed"):
            call()
    e.close()  # twice is harmless


def test_a_context_manager_releases_the_object_even_on_an_exception():
    with pytest.raises(RuntimeError):
        with krelcom.Encoder() as e:
            e.encode(signal(2000, 2))
            raise RuntimeError("the caller's own")
    assert e.closed


class _MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in (
        "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks",
        "fordblks", "keepcost")]


def _heap_in_use():
    """Bytes the C heap holds for the process (glibc's count, mapped blocks too)."""
    mallinfo2 = ctypes.CDLL(None).mallinfo2
    mallinfo2.restype = _MallInfo2
    m = mallinfo2()
    return m.uordblks + m.hblkhd


def test_an_encoder_dropped_mid_stream_is_released_quietly(capfd):
    samples = signal(5000, 2)

    def dropped():
        e = krelcom.Encoder(vbr=True)
        e.encode(samples)
        del e

    dropped()  # the module loaded and what it keeps for the process made
    gc.collect()
    before = _heap_in_use()
    held = krelcom.Encoder(vbr=True)
    held.encode(samples)
    one = _heap_in_use() - before  # what one object holds mid-stream
    del held
    gc.collect()
    if one < 64 * 1024:
        pytest.skip("the heap's count does not see the object (%d bytes): another allocator "
                    "(the sanitizers' leak check judges the release there)" % one)
    start = _heap_in_use()
    for _ in range(50):
        dropped()
    gc.collect()
    # Fifty objects not released would hold fifty times as much.
    assert _heap_in_use() - start < one // 2, (one, _heap_in_use() - start)
    out, err = capfd.readouterr()
    assert (out, err) == ("", "")


def test_a_missing_component_module_is_a_krelcom_error(monkeypatch, tmp_path):
    import subprocess
    import sys
    code = ("import krelcom\n"
            "try:\n"
            "    krelcom.Encoder()\n"
            "except krelcom.Error as e:\n"
            "    print(hex(e.hresult), e)\n")
    env = dict(__import__("os").environ, KRELCOM_MODULE=str(tmp_path / "none.so"))
    r = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True)
    assert r.stdout.startswith("0x8007007e cannot load the component module"), r.stdout + r.stderr


def test_every_listed_setting_is_taken_with_its_default_and_checked_by_its_range():
    """The settings come from the component's parameter list: a parameter
    added there is a setting here, with its default and range."""
    listed = [p for p in krelcom._LIST if p.key]
    assert [p.key for p in listed] == list(krelcom.SETTINGS)
    for p in listed:
        assert getattr(krelcom._krelcom, p.name) == p.id
        if p.key in krelcom._OWN:
            continue
        if p.kind == "switch":
            assert krelcom.SETTINGS[p.key] is bool(p.default), p.key
            krelcom.Encoder(**{p.key: True}).close()
            with pytest.raises(TypeError, match=p.key):
                krelcom.Encoder(**{p.key: 2})
            continue
        assert krelcom.SETTINGS[p.key] == p.default, p.key
        for v in (p.minimum, p.maximum):
            krelcom.Encoder(vbr=True, **{p.key: v}).close()
        for v in (p.minimum - 1, p.maximum + 1):
            with pytest.raises(ValueError, match="%s=%d" % (p.key, v)):
                krelcom.Encoder(**{p.key: v})
