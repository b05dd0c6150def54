# encode_file: krelenc's readers and output rules from Python.
import os
import stat
import struct
import subprocess
import sys
import threading
import wave

import numpy as np
import pytest

import krelcom
from conftest import decode, signal, wide, write_flac, write_wav24


def write_wav(path, pcm, rate):
    with wave.open(str(path), "wb") as w:
        w.setnchannels(pcm.shape[1])
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(np.ascontiguousarray(pcm, dtype="<i2").tobytes())


def write_float_wav(path, x, rate):
    """IEEE float 32-bit WAV (format 3), which the wave module cannot write."""
    data = np.ascontiguousarray(x, dtype="<f4").tobytes()
    channels = x.shape[1]
    fmt = struct.pack("<HHIIHH", 3, channels, rate, rate * channels * 4, channels * 4, 32)
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", 4 + 8 + len(fmt) + 8 + len(data)) + b"WAVE")
        f.write(b"fmt " + struct.pack("<I", len(fmt)) + fmt)
        f.write(b"data" + struct.pack("<I", len(data)) + data)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def leftovers(directory):
    return [n for n in os.listdir(directory) if ".krelenc-" in n]


@pytest.mark.parametrize("channels,rate,settings", [(2, 44100, {}), (1, 22050, dict(bitrate=40)),
                                                   (2, 48000, dict(vbr=True, vbr_quality=2))])
def test_a_wav_file_becomes_the_stream_of_its_samples(tmp_path, channels, rate, settings):
    pcm = signal(25000, channels, rate)
    write_wav(tmp_path / "in.wav", pcm, rate)
    facts = krelcom.encode_file(tmp_path / "in.wav", tmp_path / "out.mp3", **settings)
    stream = read(tmp_path / "out.mp3")
    assert stream == krelcom.encode(pcm, rate, channels=channels, **settings)
    assert facts.bytes == len(stream)
    d = decode(stream)
    assert d.ok and d.channels == channels and d.samples >= 25000


def test_float_wav_is_read_as_krelenc_reads_it_and_clipping_is_reported(tmp_path):
    pcm = signal(8000, 2)
    x = pcm / 32768.0
    x[10:20] = 1.5
    write_float_wav(tmp_path / "in.wav", x, 44100)
    with pytest.warns(UserWarning, match="20 samples clipped"):
        krelcom.encode_file(str(tmp_path / "in.wav"), str(tmp_path / "out.mp3"))
    clipped = np.clip(np.floor(x.astype(np.float32).astype(np.float64) * 32768 + 0.5), -32768,
                      32767).astype(np.int16)
    assert read(tmp_path / "out.mp3") == krelcom.encode(clipped, 44100)


def test_existing_outputs_are_kept_unless_overwrite_and_audio_is_never_overwritten(tmp_path):
    write_wav(tmp_path / "in.wav", signal(5000, 2), 44100)
    src = tmp_path / "in.wav"
    old = tmp_path / "old.mp3"
    old.write_bytes(b"an older stream")
    old.chmod(0o640)
    with pytest.raises(FileExistsError, match="overwrite=True"):
        krelcom.encode_file(src, old)
    assert old.read_bytes() == b"an older stream"
    krelcom.encode_file(src, old, overwrite=True)
    assert decode(old.read_bytes()).ok
    assert stat.S_IMODE(old.stat().st_mode) == 0o640, "a replaced file keeps its mode"

    other_audio = tmp_path / "other.wav"
    write_wav(other_audio, signal(100, 1), 8000)
    before = other_audio.read_bytes()
    with pytest.raises(FileExistsError, match="holds audio"):
        krelcom.encode_file(src, other_audio, overwrite=True)
    assert other_audio.read_bytes() == before
    assert leftovers(tmp_path) == []


def test_the_input_itself_a_directory_and_bad_inputs_are_refused(tmp_path):
    src = tmp_path / "in.wav"
    write_wav(src, signal(5000, 2), 44100)
    before = src.read_bytes()
    (tmp_path / "link.wav").symlink_to(src)
    for dst in (src, tmp_path / "link.wav"):
        with pytest.raises(OSError):
            krelcom.encode_file(src, dst, overwrite=True)
    assert src.read_bytes() == before
    (tmp_path / "dir").mkdir()
    with pytest.raises(IsADirectoryError):
        krelcom.encode_file(src, tmp_path / "dir")
    with pytest.raises(FileNotFoundError):
        krelcom.encode_file(tmp_path / "missing.wav", tmp_path / "a.mp3")
    (tmp_path / "text.wav").write_bytes(b"not audio at all, only some text" * 10)
    with pytest.raises(ValueError, match="text.wav"):
        krelcom.encode_file(tmp_path / "text.wav", tmp_path / "b.mp3")
    with pytest.raises(TypeError, match="from the file"):
        krelcom.encode_file(src, tmp_path / "c.mp3", rate=48000)
    with pytest.raises(TypeError, match="unknown setting bitrat"):
        krelcom.encode_file(src, tmp_path / "c.mp3", bitrat=128)
    with pytest.raises(ValueError, match="quality=0"):
        krelcom.encode_file(src, tmp_path / "c.mp3", quality=0)
    assert sorted(os.listdir(tmp_path)) == ["dir", "in.wav", "link.wav", "text.wav"]


def test_a_link_output_writes_its_target_and_keeps_the_link(tmp_path):
    src = tmp_path / "in.wav"
    write_wav(src, signal(5000, 2), 44100)
    (tmp_path / "out").mkdir()
    (tmp_path / "out" / "target.mp3").write_bytes(b"old")
    (tmp_path / "out" / "link.mp3").symlink_to("target.mp3")
    krelcom.encode_file(src, tmp_path / "out" / "link.mp3", overwrite=True)
    assert (tmp_path / "out" / "link.mp3").is_symlink()
    assert decode((tmp_path / "out" / "target.mp3").read_bytes()).ok


def test_files_encoded_on_threads_at_once_each_get_their_own_stream(tmp_path):
    inputs = []
    for i in range(6):
        pcm = signal(30000, 2, seed=40 + i)
        write_wav(tmp_path / ("in%d.wav" % i), pcm, 44100)
        inputs.append(pcm)
    errors = []

    def work(i):
        try:
            krelcom.encode_file(tmp_path / ("in%d.wav" % i), tmp_path / ("out%d.mp3" % i),
                                vbr=i % 2 == 1)
        except Exception as e:  # reported below
            errors.append(e)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    for i, pcm in enumerate(inputs):
        assert read(tmp_path / ("out%d.mp3" % i)) == krelcom.encode(pcm, 44100, vbr=i % 2 == 1)
    assert leftovers(tmp_path) == []


# Once each raised "RuntimeError: ... MISMATCH": the OSError was made as one
# type (its errno picks the subclass) and set as another.
def test_paths_that_cannot_be_had_raise_the_os_error_of_their_cause(tmp_path):
    src = tmp_path / "in.wav"
    write_wav(src, signal(3000, 2), 44100)
    (tmp_path / "a-file").write_bytes(b"not a folder")
    cases = [
        (src, tmp_path / "no-such-folder" / "out.mp3", FileNotFoundError),
        (src, tmp_path / "a-file" / "out.mp3", NotADirectoryError),
        (src, "", FileNotFoundError),
        ("", tmp_path / "out.mp3", FileNotFoundError),
        (tmp_path / "a-file" / "in.wav", tmp_path / "out.mp3", NotADirectoryError),
    ]
    for source, dst, error in cases:
        with pytest.raises(error) as caught:
            krelcom.encode_file(source, dst)
        assert type(caught.value) is error, (source, dst, caught.value)
        assert caught.value.filename in (os.fspath(source), os.fspath(dst))
    assert sorted(os.listdir(tmp_path)) == ["a-file", "in.wav"]


def test_an_unreadable_source_raises_permission_error(tmp_path):
    # Root reads every file: the check runs as an ordinary user then.
    src = tmp_path / "in.wav"
    write_wav(src, signal(3000, 2), 44100)
    src.chmod(0)
    code = ("import krelcom, sys\n"
            "try:\n"
            "    krelcom.encode_file(sys.argv[1], sys.argv[2])\n"
            "except PermissionError as e:\n"
            "    print('PermissionError', e.filename)\n")
    as_user = None
    if os.geteuid() == 0:
        tmp_path.chmod(0o777)
        as_user = lambda: os.setuid(65534)  # noqa: E731
    r = subprocess.run([sys.executable, "-c", code, str(src), str(tmp_path / "out.mp3")],
                       capture_output=True, text=True, preexec_fn=as_user, timeout=60)
    assert r.stdout.strip() == "PermissionError " + str(src), r.stdout + r.stderr
    assert sorted(os.listdir(tmp_path)) == ["in.wav"]


# Once the path was cut at the NUL and the cut path encoded.
@pytest.mark.parametrize("which", ["src", "dst"])
def test_a_path_with_a_nul_byte_is_refused_and_nothing_is_written(tmp_path, which):
    src = tmp_path / "in.wav"
    write_wav(src, signal(3000, 2), 44100)
    paths = {"src": str(src), "dst": str(tmp_path / "out.mp3")}
    paths[which] += "\0.junk"
    with pytest.raises(ValueError, match="embedded null byte"):
        krelcom.encode_file(paths["src"], paths["dst"])
    with pytest.raises(ValueError, match="embedded null byte"):
        krelcom.encode_file(os.fsencode(paths["src"]), os.fsencode(paths["dst"]))
    assert sorted(os.listdir(tmp_path)) == ["in.wav"]


# ---- Samples as krelenc reads them ----------------------------------------------------------

def to_16(values):
    """24-bit values to 16 bits as the readers round: to nearest, halves up, clipped."""
    return np.clip(np.floor(values / 256.0 + 0.5), -32768, 32767).astype(np.int16)


def samples_of(got):
    return np.frombuffer(got.data, dtype=np.int16).reshape(-1, got.channels)


@pytest.mark.parametrize("kind,channels,rate", [
    ("wav16", 2, 44100), ("wav16", 1, 22050), ("wav24", 2, 48000), ("flac16", 2, 44100),
    ("flac24", 1, 32000), ("flac24", 2, 44100)])
def test_read_samples_gives_every_sample_as_the_encoder_is_fed_it(tmp_path, kind, channels,
                                                                 rate):
    pcm = signal(12000, channels, rate)
    values = wide(pcm)
    # Next to full scale a half rounds up past it: clipped, not wrapped.
    values[:4] = 32767 * 256 + 0x80
    values[4:8] = -32768 * 256
    path = tmp_path / ("in." + kind[:-2])
    if kind == "wav16":
        write_wav(path, pcm, rate)
        expected = pcm
    elif kind == "wav24":
        write_wav24(path, values, rate)
        expected = to_16(values)
    else:
        write_flac(path, pcm if kind == "flac16" else values, rate, int(kind[-2:]))
        expected = pcm if kind == "flac16" else to_16(values)
    got = krelcom.read_samples(path)
    assert (got.rate, got.channels) == (rate, channels)
    assert np.array_equal(samples_of(got), expected)
    # The very samples encode_file encodes: its stream is theirs.
    krelcom.encode_file(path, tmp_path / "out.mp3", vbr=True)
    assert read(tmp_path / "out.mp3") == krelcom.encode(samples_of(got), rate, channels=channels,
                                                         vbr=True)


def test_read_samples_reports_clipping_and_takes_bytes_paths(tmp_path):
    x = signal(6000, 2) / 32768.0
    x[100:103] = -2.0
    write_float_wav(tmp_path / "in.wav", x, 44100)
    with pytest.warns(UserWarning, match="in.wav: 6 samples clipped"):
        got = krelcom.read_samples(os.fsencode(tmp_path / "in.wav"))
    assert np.all(samples_of(got)[100:103] == -32768)
    assert len(got.data) == 6000 * 2 * 2


def test_read_samples_fails_as_encode_file_does(tmp_path):
    (tmp_path / "a-file").write_bytes(b"not a folder")
    (tmp_path / "dir").mkdir()
    (tmp_path / "text.wav").write_bytes(b"not audio at all, only some text" * 10)
    cases = [(tmp_path / "missing.wav", FileNotFoundError), ("", FileNotFoundError),
             (tmp_path / "dir", IsADirectoryError),
             (tmp_path / "a-file" / "in.wav", NotADirectoryError),
             (tmp_path / "text.wav", ValueError), (str(tmp_path / "a-file") + "\0x", ValueError)]
    for path, error in cases:
        with pytest.raises(error) as read_error:
            krelcom.read_samples(path)
        with pytest.raises(error) as encode_error:
            krelcom.encode_file(path, tmp_path / "out.mp3")
        assert type(read_error.value) is type(encode_error.value), path
        assert str(read_error.value) == str(encode_error.value), path
        if error is not ValueError:
            assert read_error.value.filename == os.fspath(path)
    # The reader's own reason follows the path.
    with pytest.raises(ValueError) as caught:
        krelcom.read_samples(tmp_path / "text.wav")
    assert str(caught.value).startswith(str(tmp_path / "text.wav") + ": ")
    assert len(str(caught.value)) > len(str(tmp_path / "text.wav")) + 10
    assert sorted(os.listdir(tmp_path)) == ["a-file", "dir", "text.wav"]


# ---- The track gain in the information frame -----------------------------------------------

def gain_field(stream):
    """(offset, value) of the information frame's radio gain field (its check
    sum 19 bytes on)."""
    at = next(i for i in (stream.find(b"Xing", 0, 64), stream.find(b"Info", 0, 64)) if i >= 0)
    return at + 135, stream[at + 135] << 8 | stream[at + 136]


@pytest.mark.parametrize("settings", [dict(vbr=True, vbr_quality=4), dict(bitrate=128),
                                      dict(bitrate=48, mode="mono", output_rate=24000)])
def test_the_track_gain_goes_into_the_information_frame(tmp_path, settings):
    src = tmp_path / "in.wav"
    write_wav(src, signal(30000, 2), 44100)
    krelcom.encode_file(src, tmp_path / "plain.mp3", **settings)
    plain = read(tmp_path / "plain.mp3")
    at, field = gain_field(plain)
    assert field == 0
    # Radio (1) set automatically (3) in the top bits, a sign, tenths of a dB (9 bits at most).
    for gain, sign, tenths in [(-7.46, 1, 75), (0.0, 0, 0), (12.34, 0, 123), (-0.04, 0, 0),
                               (3, 0, 30), (80.0, 0, 511), (np.float32(-2.5), 1, 25)]:
        krelcom.encode_file(src, tmp_path / "gain.mp3", overwrite=True, track_gain=gain,
                            **settings)
        ours = read(tmp_path / "gain.mp3")
        assert gain_field(ours) == (at, 1 << 13 | 3 << 10 | sign << 9 | tenths), gain
        # Nothing else changes but the frame's own check sum.
        assert len(ours) == len(plain)
        changed = {i for i in range(len(ours)) if ours[i] != plain[i]}
        assert changed <= {at, at + 1, at + 19, at + 20}, (gain, sorted(changed))
        assert decode(ours).ok


def test_a_stream_without_an_information_frame_ignores_the_track_gain(tmp_path):
    src = tmp_path / "in.wav"
    write_wav(src, signal(20000, 2), 44100)
    krelcom.encode_file(src, tmp_path / "a.mp3", info_frame=False)
    krelcom.encode_file(src, tmp_path / "b.mp3", info_frame=False, track_gain=-6.0)
    assert read(tmp_path / "a.mp3") == read(tmp_path / "b.mp3")


def test_an_unusable_track_gain_is_refused_and_nothing_is_written(tmp_path):
    src = tmp_path / "in.wav"
    write_wav(src, signal(5000, 2), 44100)
    for gain, error in [(float("nan"), ValueError), (float("inf"), ValueError),
                        (-float("inf"), ValueError), ("3 dB", TypeError), (True, TypeError),
                        ([1.0], TypeError)]:
        with pytest.raises(error, match="track_gain"):
            krelcom.encode_file(src, tmp_path / "out.mp3", track_gain=gain)
    assert sorted(os.listdir(tmp_path)) == ["in.wav"]
