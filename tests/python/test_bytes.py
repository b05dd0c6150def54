# The module's streams are the component's: the same samples and settings
# give the same bytes as the encoder object driven from C++, whatever form
# the samples come in, and libmpg123 decodes them.
import array

import numpy as np
import pytest

import krelcom
from conftest import component_bytes, decode, signal, snr_db

# (name, channels, Python settings, the component's parameters {id: value})
# Ids: 0 channels, 1 rate, 2 mode, 3 output rate, 4 bitrate, 5 lowpass,
# 7 highpass, 9 quality, 10 VBR, 11 VBR information frame, 12 VBR quality,
# 13/14 VBR least/most bitrate, 15 CBR information frame, 16 threads, 17 CRC.
CASES = [
    ("stereo_defaults", 2, dict(rate=44100), {1: 44100, 15: 1}),
    ("cbr_no_frame", 2, dict(rate=44100, info_frame=False), {1: 44100}),
    ("mono_22050_48_q2", 1, dict(rate=22050, bitrate=48, quality=2),
     {0: 1, 1: 22050, 4: 48, 9: 2, 15: 1}),
    ("vbr2_64_256_with_frame", 2, dict(rate=44100, vbr=True, vbr_quality=2, vbr_min=64,
                                       vbr_max=256), {10: 1, 12: 2, 13: 64, 14: 256}),
    ("vbr6_no_frame", 2, dict(rate=32000, vbr=True, vbr_quality=6, info_frame=False),
     {1: 32000, 10: 1, 11: 0, 12: 6}),
    ("resampled_48000_to_22050", 2, dict(rate=48000, output_rate=22050, bitrate=64,
                                         mode="stereo"), {1: 48000, 2: 0, 3: 22050, 4: 64, 15: 1}),
    ("down_mixed_filters", 2, dict(rate=44100, bitrate=96, mode="mono", lowpass=12000,
                                   highpass=100), {2: 3, 4: 96, 5: 12000, 7: 100, 15: 1}),
    ("no_lowpass_q9_dual", 2, dict(rate=48000, bitrate=128, quality=9, lowpass=0, mode="dual"),
     {1: 48000, 2: 2, 5: -1, 9: 9, 15: 1}),
    # Once refused here ("the component writes no CRC protection").
    ("crc_protected", 2, dict(rate=44100, crc=True), {1: 44100, 15: 1, 17: 1}),
    ("crc_vbr_long_name_bounds", 2, dict(rate=44100, vbr=True, crc=True, vbr_min_bitrate=96,
                                         vbr_max_bitrate=192), {10: 1, 13: 96, 14: 192, 17: 1}),
    # Threads change nothing of the bytes: the component's one-thread stream.
    ("three_threads", 2, dict(rate=44100, threads=3), {1: 44100, 15: 1}),
    ("filter_widths", 2, dict(rate=44100, lowpass=15000, lowpass_width=2000, highpass=300,
                              highpass_width=200), {5: 15000, 6: 2000, 7: 300, 8: 200, 15: 1}),
]


def headers(stream):
    """The 4-byte headers of the audio frames, by walking frame lengths."""
    rates = {1: (44100, 48000, 32000), 0: (22050, 24000, 16000)}
    kbps = {1: (0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320),
            0: (0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160)}
    out, at = [], 0
    while at + 4 <= len(stream):
        h = stream[at:at + 4]
        assert h[0] == 0xFF and h[1] & 0xE0 == 0xE0, "a frame header at %d" % at
        mpeg1 = (h[1] >> 3) & 1
        size = (144000 if mpeg1 else 72000) * kbps[mpeg1][h[2] >> 4] // rates[mpeg1][(h[2] >> 2) & 3]
        out.append(h)
        at += size + ((h[2] >> 1) & 1)
    return out


@pytest.mark.parametrize("settings,protected", [(dict(), False), (dict(crc=True), True),
                                                (dict(vbr=True, crc=True), True)],
                         ids=["off", "cbr", "vbr"])
def test_crc_protects_every_frame_when_asked(settings, protected):
    stream = krelcom.encode(signal(FRAMES, 2), 44100, info_frame=False, **settings)
    frames = headers(stream)
    assert len(frames) > 20
    # The protection bit is 0 when the CRC follows the header.
    assert {h[1] & 1 for h in frames} == {0 if protected else 1}
    assert decode(stream).ok

FRAMES = 30000


@pytest.mark.parametrize("name,channels,settings,parameters", CASES, ids=[c[0] for c in CASES])
def test_the_bytes_are_the_components_and_decode(name, channels, settings, parameters):
    pcm = signal(FRAMES, channels, settings["rate"])
    samples = pcm if channels == 2 else pcm[:, 0]
    stream = krelcom.encode(samples, **settings)
    assert stream == component_bytes(pcm, parameters)

    d = decode(stream)
    assert d.ok, d.error
    out_channels = 1 if channels == 1 or settings.get("mode") == "mono" else 2
    assert d.channels == out_channels
    out_rate = settings.get("output_rate") or settings["rate"]
    assert d.rate == out_rate
    assert d.samples >= FRAMES * out_rate // settings["rate"]

    with krelcom.Encoder(channels=channels, **settings) as e:
        whole = e.encode(samples) + e.finish()
        facts = e.facts
    assert facts.bytes == len(whole) == len(stream)
    if out_rate == settings["rate"] and out_channels == channels and "highpass" not in settings:
        # The decoded audio is the input, delay samples late (a highpass
        # removes the signal's lowest subband, where its tones are).
        assert snr_db(pcm[:, 0], d.pcm[:, 0], 529 + facts.delay) > 8


@pytest.mark.parametrize("settings,tag", [(dict(vbr=True), b"Xing"), (dict(), b"Info")],
                         ids=["vbr", "cbr"])
def test_the_stream_carries_the_completed_frame_and_the_encoder_returns_it(settings, tag):
    pcm = signal(FRAMES, 2)
    with krelcom.Encoder(**settings) as e:
        raw = e.encode(pcm) + e.finish()
        frame = e.info_frame()
        facts = e.facts
    assert frame is not None and tag in frame
    assert raw[:len(frame)] == bytes(len(frame)), "reserved as zero bytes"
    assert krelcom.encode(pcm, 44100, **settings) == frame + raw[len(frame):]
    # The gapless fields: 12 bits of delay and 12 of padding, 141 bytes after the tag.
    at = frame.index(tag) + 141
    delay = (frame[at] << 4) | (frame[at + 1] >> 4)
    padding = ((frame[at + 1] & 0x0F) << 8) | frame[at + 2]
    assert (delay, padding) == (facts.delay, facts.padding)


@pytest.mark.parametrize("settings", [dict(info_frame=False), dict(vbr=True, info_frame=False)],
                         ids=["cbr", "vbr"])
def test_without_an_information_frame_there_is_none(settings):
    with krelcom.Encoder(**settings) as e:
        raw = e.encode(signal(5000, 2)) + e.finish()
        assert e.info_frame() is None
    assert decode(raw).ok


def test_float_samples_give_the_stream_of_their_int16_rounding():
    pcm = signal(FRAMES, 2)
    rng = np.random.RandomState(7)
    # Off the grid by less than half a step, and some beyond full scale.
    x = (pcm + rng.uniform(-0.49, 0.49, pcm.shape)) / 32768.0
    x[100:110] = 1.7
    x[200:210] = -3.0
    x[300] = np.inf
    rounded = np.clip(np.floor(x * 32768.0 + 0.5), -32768, 32767).astype(np.int16)
    expected = krelcom.encode(rounded, 44100)
    assert krelcom.encode(x.astype(np.float64), 44100) == expected
    x32 = x.astype(np.float32)
    rounded32 = np.clip(np.floor(x32.astype(np.float64) * 32768.0 + 0.5), -32768,
                        32767).astype(np.int16)
    assert krelcom.encode(x32, 44100) == krelcom.encode(rounded32, 44100)


def test_every_form_of_the_same_samples_gives_the_same_bytes():
    pcm = signal(12000, 2)
    expected = krelcom.encode(pcm, 44100)
    flat = pcm.reshape(-1)
    forms = {
        "array('h') interleaved": array.array("h", flat.tolist()),
        "bytes": flat.tobytes(),
        "bytearray": bytearray(flat.tobytes()),
        "memoryview": memoryview(flat),
        "Fortran order": np.asfortranarray(pcm),
        "every other row of a larger array": np.repeat(pcm, 2, axis=0)[::2],
        "a column pair of a wider array": np.hstack([pcm, pcm[:, :1]])[:, :2],
    }
    for name, samples in forms.items():
        assert krelcom.encode(samples, 44100, channels=2) == expected, name

    mono = pcm[:, 0].copy()
    mono_expected = krelcom.encode(mono, 44100)
    assert krelcom.encode(mono.reshape(-1, 1), 44100) == mono_expected
    assert krelcom.encode(pcm[:, 0], 44100) == mono_expected  # a strided column
    assert krelcom.encode(mono.tobytes(), 44100) == mono_expected
