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
from conftest import decode, signal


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
