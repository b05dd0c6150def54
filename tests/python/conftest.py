# Shared by the Python tests: signals made by code, the component's own
# bytes for the same samples and parameters (krel_python_helper, in C++),
# and libmpg123's decoding of a stream.
import os
import subprocess
import tempfile
import wave

import numpy as np

HELPER = os.environ.get("KREL_PYTHON_HELPER", "")


def signal(frames, channels, rate=44100, seed=1):
    """Music-like int16 samples, shape (frames, channels): tones, noise, a click train."""
    rng = np.random.RandomState(seed)
    t = np.arange(frames) / rate
    out = np.empty((frames, channels))
    for c in range(channels):
        tones = sum(0.2 / (k + 1) * np.sin(2 * np.pi * f * (1 + 0.01 * c) * t + k)
                    for k, f in enumerate((220.0, 554.0, 1320.0, 3100.0)))
        clicks = (np.arange(frames) % (rate // 4) < 40) * 0.3
        out[:, c] = tones + 0.05 * rng.standard_normal(frames) + clicks
    return np.clip(np.round(out * 32767), -32768, 32767).astype(np.int16)


def component_bytes(samples, parameters):
    """The stream the encoder object gives for int16 samples (frames, channels)
    and parameters {id: value}, its information frame in place."""
    assert HELPER, "KREL_PYTHON_HELPER names the helper program"
    samples = np.ascontiguousarray(samples, dtype=np.int16)
    channels = samples.shape[1]
    with tempfile.TemporaryDirectory() as d:
        pcm, mp3 = os.path.join(d, "in.pcm"), os.path.join(d, "out.mp3")
        samples.tofile(pcm)
        args = [HELPER, "encode", pcm, str(channels), mp3]
        args += ["%d=%d" % kv for kv in sorted(parameters.items())]
        subprocess.run(args, check=True)
        with open(mp3, "rb") as f:
            return f.read()


def wide(pcm, seed=1):
    """pcm widened to 24 bits with low bytes of noise (values (frames, channels),
    int32), so that the reduction to 16 bits has something to round."""
    low = np.random.RandomState(seed).randint(0, 256, size=pcm.shape)
    return pcm.astype(np.int32) * 256 + low.astype(np.int32)


def write_wav24(path, values, rate):
    """A 24-bit integer WAV of int32 values (frames, channels) in 24-bit range."""
    little = np.ascontiguousarray(values, dtype="<i4").view(np.uint8).reshape(-1, 4)[:, :3]
    with wave.open(str(path), "wb") as w:
        w.setnchannels(values.shape[1])
        w.setsampwidth(3)
        w.setframerate(rate)
        w.writeframes(little.tobytes())


def write_flac(path, values, rate, bits):
    """A FLAC file (libFLAC, through the helper) of integer values (frames, channels)."""
    assert HELPER, "KREL_PYTHON_HELPER names the helper program"
    with tempfile.TemporaryDirectory() as d:
        pcm = os.path.join(d, "in.pcm")
        np.ascontiguousarray(values, dtype=np.int32).tofile(pcm)
        subprocess.run([HELPER, "flac", pcm, str(values.shape[1]), str(rate), str(bits),
                        str(path)], check=True)


class Decoded:
    def __init__(self, line, pcm):
        fields = line.split(" ", 5)
        self.ok = fields[0] == "1"
        self.channels, self.rate, self.frames, self.samples = map(int, fields[1:5])
        self.error = fields[5].strip() if len(fields) > 5 else ""
        self.pcm = pcm.reshape(-1, self.channels) if self.channels else pcm


def decode(stream):
    """libmpg123's reading of stream (resynchronisation off)."""
    with tempfile.TemporaryDirectory() as d:
        mp3, pcm = os.path.join(d, "in.mp3"), os.path.join(d, "out.pcm")
        with open(mp3, "wb") as f:
            f.write(stream)
        r = subprocess.run([HELPER, "decode", mp3, pcm], check=True, capture_output=True,
                           text=True)
        return Decoded(r.stdout, np.fromfile(pcm, dtype=np.int16))


def snr_db(reference, decoded, delay):
    """Signal-to-noise of decoded against reference, aligned by delay samples."""
    n = len(reference)
    d = decoded[delay:delay + n].astype(np.float64)
    r = reference[:len(d)].astype(np.float64)
    noise = np.sum((r - d) ** 2)
    return 10 * np.log10(np.sum(r ** 2) / max(noise, 1e-9))
