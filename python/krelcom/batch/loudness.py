"""ReplayGain as a map and a reduce: each file's gating blocks measured where
the file is, an album's gain computed from all of its blocks at once.

The measure is krelenc's (EBU R128 integrated loudness as libebur128 gives
it: K-weighting, 400 ms blocks every 100 ms, the absolute gate at -70 LUFS
and the relative one 10 LU below the mean, a single channel counted on both
speakers; the sample peak), so the gains equal those krelenc --replay-gain
writes. The blocks of a file above the absolute gate are all an album needs
of it: some ten numbers per second of audio.
"""

import math
import warnings

import numpy as np

REFERENCE_LUFS = -18.0
_ABSOLUTE_GATE = 10 ** ((-70.0 + 0.691) / 10)
_RELATIVE_GATE = 10 ** (-10.0 / 10)


class Unmeasurable(Exception):
    """The file's samples hold no loudness (silence, or shorter than one block)."""


def read_pcm16(path):
    """(int16 samples (frames, channels), rate) of any input krelenc reads,
    as it feeds them to its meter. The reader's warnings are the encode's to
    give: not repeated here."""
    import krelcom

    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        got = krelcom.read_samples(path)
    samples = np.frombuffer(got.data, dtype=np.int16)
    return samples.reshape(-1, got.channels), got.rate


def _k_weighting(rate):
    """The two biquads of the K-weighting filter at rate, as one (b, a)."""
    f0, gain, q = 1681.974450955533, 3.999843853973347, 0.7071752369554196
    k = math.tan(math.pi * f0 / rate)
    vh = 10 ** (gain / 20)
    vb = vh ** 0.4996667741545416
    a0 = 1 + k / q + k * k
    pb = [(vh + vb * k / q + k * k) / a0, 2 * (k * k - vh) / a0, (vh - vb * k / q + k * k) / a0]
    pa = [1.0, 2 * (k * k - 1) / a0, (1 - k / q + k * k) / a0]
    f0, q = 38.13547087602444, 0.5003270373238773
    k = math.tan(math.pi * f0 / rate)
    a0 = 1 + k / q + k * k
    rb = [1.0, -2.0, 1.0]
    ra = [1.0, 2 * (k * k - 1) / a0, (1 - k / q + k * k) / a0]
    return np.convolve(pb, rb), np.convolve(pa, ra)


def measure(samples, rate):
    """(blocks above the absolute gate, sample peak) of int16 samples (frames, channels)."""
    from scipy.signal import lfilter

    x = samples.astype(np.float64) / 32768.0
    peak = float(np.max(np.abs(x))) if x.size else 0.0
    b, a = _k_weighting(rate)
    y = lfilter(b, a, x, axis=0)
    # A single channel plays on both speakers: it counts twice.
    weight = 2.0 if samples.shape[1] == 1 else 1.0
    power = (y * y).sum(axis=1) * weight
    step = (rate + 5) // 10
    window = 4 * step
    count = (len(power) - window) // step + 1 if len(power) >= window else 0
    ends = window + step * np.arange(count)
    blocks = np.array([power[e - window:e].sum() for e in ends]) / window if count else \
        np.zeros(0)
    return blocks[blocks >= _ABSOLUTE_GATE], peak


def gain(block_lists):
    """The gain in dB against the reference, over every block of every list; None for silence."""
    blocks = np.concatenate([np.asarray(b, dtype=np.float64) for b in block_lists]) \
        if block_lists else np.zeros(0)
    if blocks.size == 0:
        return None
    threshold = blocks.mean() * _RELATIVE_GATE
    kept = blocks[blocks >= threshold]
    lufs = 10 * math.log10(kept.mean()) - 0.691
    return REFERENCE_LUFS - lufs


def measure_file(path):
    """{"blocks": [...], "peak": p} of the file at path; raises Unmeasurable."""
    samples, rate = read_pcm16(path)
    blocks, peak = measure(samples, rate)
    if blocks.size == 0:
        raise Unmeasurable("no loudness to measure (silence)")
    return dict(blocks=blocks.tolist(), peak=peak)


def gain_text(db):
    # Halves away from zero, and first, so that -0.001 reads "+0.00 dB".
    rounded = math.copysign(math.floor(abs(db) * 100 + 0.5), db) / 100
    if rounded == 0:
        rounded = 0.0
    return "%+.2f dB" % rounded


def peak_text(peak):
    return "%.6f" % peak


def _syncsafe(n):
    return bytes(((n >> 21) & 0x7F, (n >> 14) & 0x7F, (n >> 7) & 0x7F, n & 0x7F))


# The room krelenc's tags leave after their frames, for later edits.
PADDING = 1024


def _texts(track_db, track_peak, album_db, album_peak):
    if track_db is None:
        return []
    texts = [("REPLAYGAIN_TRACK_GAIN", gain_text(track_db)),
             ("REPLAYGAIN_TRACK_PEAK", peak_text(track_peak))]
    if album_db is not None:
        texts += [("REPLAYGAIN_ALBUM_GAIN", gain_text(album_db)),
                  ("REPLAYGAIN_ALBUM_PEAK", peak_text(album_peak))]
    return texts


def _frames(texts):
    frames = b""
    for description, value in texts:
        body = b"\x03" + description.encode() + b"\x00" + value.encode()
        frames += b"TXXX" + _syncsafe(len(body)) + b"\x00\x00" + body
    return frames


def gain_tag(track_db, track_peak, album_db=None, album_peak=None, held=False):
    """An ID3v2.4 tag of the ReplayGain TXXX frames (UTF-8), krelenc's bytes.

    Gains known before the encode (an album's): the frames and PADDING.
    held=True: the encode measured the gains (a track's, or one silent, or
    too short, with no gains, track_db None), so the tag first held their
    place with texts of the widest form and keeps that size.
    """
    frames = _frames(_texts(track_db, track_peak, album_db, album_peak))
    size = len(frames) + PADDING
    if held:
        size = len(_frames(_texts(-99.99, 9.999999, None, None))) + PADDING
    return b"ID3\x04\x00\x00" + _syncsafe(size) + frames + bytes(size - len(frames))


def read_gain_tag(data):
    """The TXXX texts {description: value} of an ID3v2.4 tag at the head of data."""
    if data[:3] != b"ID3":
        return {}
    size = sum(c << (7 * (3 - i)) for i, c in enumerate(data[6:10]))
    body, texts, at = data[10:10 + size], {}, 0
    while at + 10 <= len(body) and body[at:at + 4] != b"\x00\x00\x00\x00":
        fid = body[at:at + 4]
        n = sum(c << (7 * (3 - i)) for i, c in enumerate(body[at + 4:at + 8]))
        content = body[at + 10:at + 10 + n]
        if fid == b"TXXX" and content[:1] == b"\x03":
            description, _, value = content[1:].partition(b"\x00")
            texts[description.decode()] = value.rstrip(b"\x00").decode()
        at += 10 + n
    return texts
