"""MPEG-1/2 Layer III (MP3) encoding through the KrelCom component.

Three lines make an MP3 from a NumPy array (int16, or float in [-1, 1]):

    import krelcom
    mp3 = krelcom.encode(samples, 44100, bitrate=192)
    open("out.mp3", "wb").write(mp3)

`Encoder` encodes a stream in pieces, `encode` a whole stream at once and
`encode_file` a WAV (or AIFF, or FLAC) file, under the same rules as the
command-line encoder krelenc: it never writes onto its input, never over a
file that holds audio, and over another file only with overwrite=True.
`read_samples` gives a file's samples as krelenc reads them.

The encoder is the component KrelCom.so, loaded by path (no registration):
$KRELCOM_MODULE when set, else the module installed beside this package.
The encoding calls release the GIL, so threads encode streams in parallel.
"""

import numbers as _numbers
import os as _os
import textwrap as _textwrap
import warnings as _warnings
from typing import NamedTuple as _NamedTuple

from . import _krelcom
from ._location import MODULE_PATH as _MODULE_PATH

__all__ = ["Encoder", "Error", "Samples", "StreamFacts", "encode", "encode_file", "module_path",
           "read_samples"]


class Error(Exception):
    """A call of the component failed; `hresult` holds its result code.

    Illegal values raise ValueError and a lack of memory MemoryError instead.
    """

    def __init__(self, message, hresult=0):
        super().__init__(message)
        self.hresult = hresult


_krelcom._set_error_type(Error)


class StreamFacts(_NamedTuple):
    """What a finished stream holds.

    frames: audio frames (an information frame not counted);
    bytes: all bytes of the stream;
    delay: samples at the output rate before the first input sample, less a
    decoder's own 529 (input sample i is decoded sample 529 + delay + i);
    padding: samples after the last input sample in the last frame.
    """

    frames: int
    bytes: int
    delay: int
    padding: int


class Samples(_NamedTuple):
    """An audio file's samples as the encoder is fed them.

    rate: samples per second per channel; channels: 1 or 2;
    data: the 16-bit signed samples, interleaved (left, right, left, ...),
    in the machine's byte order: numpy.frombuffer(data, numpy.int16)
    .reshape(-1, channels) or array.array("h", data) reads them.
    """

    rate: int
    channels: int
    data: bytes


def module_path():
    """The path of the component module this package loads."""
    path = _os.environ.get("KRELCOM_MODULE")
    if path:
        return path
    return _os.path.normpath(_os.path.join(_os.path.dirname(__file__), _MODULE_PATH))


def _component():
    return _krelcom.load_component(module_path())


# ---- Settings ---------------------------------------------------------------------------

# The component's parameter list (krelcom/krelparams.h), row by row: the
# setting's name here ("" for a parameter this module derives), the id, the
# id's name, "number" or "switch", the default, the range and the meaning.
class _Parameter(_NamedTuple):
    key: str
    id: int
    name: str
    kind: str
    default: int
    minimum: int
    maximum: int
    meaning: str


_LIST = tuple(_Parameter(*row) for row in _krelcom.PARAMETERS)

# Layer III bitrates in kbit/s: MPEG-1 output rates (32, 44.1, 48 kHz) and
# MPEG-2 output rates (16, 22.05, 24 kHz).
BITRATES_MPEG1 = (32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320)
BITRATES_MPEG2 = (8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160)
OUTPUT_RATES = (16000, 22050, 24000, 32000, 44100, 48000)
MODES = {"stereo": 0, "joint": 1, "dual": 2, "mono": 3}
RATE_RANGE = (1000, 192000)
FILTER_RANGE = (0, 96000)

_BITRATES = tuple(sorted(set(BITRATES_MPEG1) | set(BITRATES_MPEG2)))

# Where this module's setting differs from the parameter's plain value: its
# default here (None = the component's automatic choice) and what it says.
_OWN = {
    "mode": ("joint", '"joint" (joint stereo), "stereo", "dual" or "mono"; one input channel '
                      'always gives "mono", two with "mono" are mixed down'),
    "output_rate": (None, "None (chosen from rate and bitrate) or one of 16000, 22050, 24000, "
                          "32000, 44100, 48000 Hz"),
    "bitrate": (128, "kbit/s of a constant-bitrate stream: 32 to 320 at MPEG-1 output rates, "
                     "8 to 160 at MPEG-2 ones (BITRATES_MPEG1, BITRATES_MPEG2); None for the "
                     "component's default (128 or 64). Ignored with vbr=True"),
    "lowpass": (None, "None (automatic), 0 (none) or a cutoff in Hz"),
    "highpass": (None, "None or 0 (none) or a cutoff in Hz"),
    "vbr_min_bitrate": (None, "lowest VBR frame bitrate in kbit/s, None for the table's lowest "
                              "(also spelled vbr_min)"),
    "vbr_max_bitrate": (None, "highest VBR frame bitrate in kbit/s, None for one chosen from "
                              "vbr_quality (also spelled vbr_max)"),
    "info_frame": (True, "True: the stream, CBR or VBR, begins with an information frame "
                         "(frame count, byte count, seek table, encoder delay and padding for "
                         "gapless playback), reserved as zero bytes and completed by finish(): "
                         "info_frame() returns it, to be written over the stream's first bytes "
                         "(encode() and encode_file() do that themselves)"),
}
# Shorter names kept for the VBR bounds.
_ALIASES = {"vbr_min": "vbr_min_bitrate", "vbr_max": "vbr_max_bitrate"}


def _default(p):
    if p.key in _OWN:
        return _OWN[p.key][0]
    return bool(p.default) if p.kind == "switch" else p.default


# Every setting beside rate and channels, with its default, in the list's order.
SETTINGS = {p.key: _default(p) for p in _LIST if p.key}
_BY_KEY = {p.key: p for p in _LIST if p.key}
_ID = {p.name: p.id for p in _LIST}


def _integer(name, value, allowed=None, bounds=None, text=None):
    if isinstance(value, bool) or not hasattr(value, "__index__"):
        raise TypeError("%s must be an integer, not %s" % (name, type(value).__name__))
    value = value.__index__()
    if allowed is not None and value not in allowed:
        raise ValueError("%s=%d: allowed are %s" % (name, value, text or ", ".join(map(str, allowed))))
    if bounds is not None and not bounds[0] <= value <= bounds[1]:
        raise ValueError("%s=%d: allowed are %s" % (name, value, text or "%d to %d" % bounds))
    return value


def _flag(name, value):
    if isinstance(value, bool) or (hasattr(value, "__index__") and value.__index__() in (0, 1)):
        return bool(value)
    raise TypeError("%s must be True or False, not %r" % (name, value))


def _settings(given):
    """The full settings (the defaults, with given over them) and the name
    each was given under (an alias, or its own)."""
    full = dict(SETTINGS)
    names = {key: key for key in SETTINGS}
    seen = set()
    for name, value in given.items():
        key = _ALIASES.get(name, name)
        if key not in full:
            raise TypeError("unknown setting %s; the settings are rate, channels, %s"
                            % (name, ", ".join(SETTINGS)))
        if key in seen:
            raise TypeError("%s given twice (as %s and %s)" % (key, names[key], name))
        seen.add(key)
        full[key] = value
        names[key] = name
    return full, names


def _parameters(settings, names, rate=None, channels=None, with_input=True):
    """Checks the settings; the (id, value) pairs of the component's parameters."""
    s = settings
    p = []
    if with_input:
        p.append((_ID["PARAM_INPUT_RATE"], _integer("rate", rate, bounds=RATE_RANGE,
                                                    text="%d to %d Hz" % RATE_RANGE)))
        p.append((_ID["PARAM_INPUT_CHANNELS"], _integer("channels", channels, allowed=(1, 2))))
    vbr = _flag("vbr", s["vbr"])
    output_rate = s["output_rate"]
    bitrate = s["bitrate"]
    if bitrate is not None:
        bitrate = _integer("bitrate", bitrate, allowed=_BITRATES,
                           text="%s kbit/s at MPEG-1 output rates (32000, 44100, 48000 Hz), "
                                "%s at MPEG-2 ones (16000, 22050, 24000 Hz)"
                                % (", ".join(map(str, BITRATES_MPEG1)),
                                   ", ".join(map(str, BITRATES_MPEG2))))
        if output_rate is not None and output_rate in OUTPUT_RATES:
            table = BITRATES_MPEG1 if output_rate >= 32000 else BITRATES_MPEG2
            if bitrate not in table:
                raise ValueError("bitrate=%d: at output_rate=%d allowed are %s kbit/s"
                                 % (bitrate, output_rate, ", ".join(map(str, table))))
        if not vbr:
            p.append((_ID["PARAM_BITRATE"], bitrate))
    mode = s["mode"]
    if not isinstance(mode, str) or mode not in MODES:
        raise ValueError("mode=%r: allowed are %s" % (mode, ", ".join(map(repr, MODES))))
    p.append((_ID["PARAM_CHANNEL_MODE"], MODES[mode]))
    if output_rate is not None:
        p.append((_ID["PARAM_OUTPUT_RATE"],
                  _integer("output_rate", output_rate, allowed=OUTPUT_RATES,
                           text="None (chosen from rate and bitrate), "
                                + ", ".join(map(str, OUTPUT_RATES)) + " Hz")))
    if s["lowpass"] is not None:
        hz = _integer("lowpass", s["lowpass"], bounds=FILTER_RANGE,
                      text="None (automatic), 0 (none) or a cutoff of 1 to %d Hz" % FILTER_RANGE[1])
        p.append((_ID["PARAM_LOWPASS_FREQ"], hz if hz > 0 else -1))
    if s["highpass"] is not None:
        hz = _integer("highpass", s["highpass"], bounds=FILTER_RANGE,
                      text="None or 0 (none) or a cutoff of 1 to %d Hz" % FILTER_RANGE[1])
        if hz > 0:
            p.append((_ID["PARAM_HIGHPASS_FREQ"], hz))
    info_frame = _flag("info_frame", s["info_frame"])
    # The VBR bounds are checked even for a CBR stream, so that a mistyped
    # value is not passed over.
    bounds = []
    for key in ("vbr_min_bitrate", "vbr_max_bitrate"):
        if s[key] is not None:
            bounds.append((_BY_KEY[key].id,
                           _integer(names[key], s[key], allowed=_BITRATES,
                                    text="None or a bitrate of the table: "
                                         + ", ".join(map(str, _BITRATES)))))
    if len(bounds) == 2 and bounds[0][1] > bounds[1][1]:
        low, high = names["vbr_min_bitrate"], names["vbr_max_bitrate"]
        raise ValueError("%s=%d, %s=%d: %s must not exceed %s"
                         % (low, bounds[0][1], high, bounds[1][1], low, high))
    # The others are the list's own: a number in its range, or a switch.
    plain = []
    for key, param in _BY_KEY.items():
        if key in _OWN:
            continue
        if param.kind == "switch":
            plain.append((param.id, int(_flag(key, s[key]))))
        else:
            plain.append((param.id, _integer(key, s[key], bounds=(param.minimum, param.maximum),
                                             text="%d to %d: %s" % (param.minimum, param.maximum,
                                                                    param.meaning))))
    if vbr:
        p += bounds
        p.append((_ID["PARAM_VBR_INFO_FRAME"], int(info_frame)))
    else:
        # Only the VBR loop reads them: a CBR stream is told the defaults.
        plain = [(i, v) for i, v in plain if i != _ID["PARAM_VBR_QUALITY"]]
        p.append((_ID["PARAM_INFO_FRAME"], int(info_frame)))
    return p + plain


def _refused(error, settings):
    """The component's refusal of a combination each value of which is legal."""
    defaults = dict(SETTINGS, rate=44100, channels=2)
    given = ", ".join("%s=%r" % (k, v) for k, v in settings.items()
                      if defaults.get(_ALIASES.get(k, k), object()) != v)
    return ValueError("the component refused the settings (%s): %s; bitrate, vbr_min and "
                      "vbr_max must belong to the output rate's table: %s kbit/s at 32000 to "
                      "48000 Hz, %s at 16000 to 24000 Hz"
                      % (given or "the defaults", error, ", ".join(map(str, BITRATES_MPEG1)),
                         ", ".join(map(str, BITRATES_MPEG2))))


def _settings_text():
    """The settings' lines of Encoder's docstring, from the list."""
    lines = []
    for key, default in SETTINGS.items():
        p = _BY_KEY[key]
        if key in _OWN:
            text = _OWN[key][1]
        elif p.kind == "switch":
            text = "True or False: " + p.meaning
        else:
            text = "%d to %d: %s" % (p.minimum, p.maximum, p.meaning)
        lines.append(_textwrap.fill("%-16s %r; %s." % (key, default, text), width=76,
                                    initial_indent="    ", subsequent_indent=" " * 21))
    return "\n".join(lines)


# ---- The encoder ------------------------------------------------------------------------

class Encoder:
    """An MP3 stream, encoded in pieces.

    Encoder(rate=44100, channels=2, **settings)

    rate             input sample rate in Hz, 1000 to 192000; resampled when
                     it is not the output rate.
    channels         1 or 2, the channels of the samples given to encode().

    The settings, all optional, are the component's parameters (SETTINGS
    holds their names and defaults):

{settings}

    Samples are any object with the buffer protocol (NumPy arrays,
    array.array('h'), bytes): int16, or float32/float64 with full scale 1.0
    (rounded to nearest, beyond full scale clipped, NaN refused), shape (n,)
    (one channel, or two interleaved) or (n, channels); any strides. Bytes
    are native-order 16-bit PCM, interleaved. NumPy is not required.

    Illegal settings raise ValueError (or TypeError) naming the setting and
    its allowed values. A failed call of the component raises ValueError
    (illegal values), MemoryError or krelcom.Error (with .hresult). Calls on
    one Encoder from several threads are taken one at a time; different
    Encoders encode in parallel. As a context manager the encoder is closed
    (its object released) on leaving the block; finish() first for the last
    bytes.
    """

    def __init__(self, rate=44100, channels=2, **settings):
        full, names = _settings(settings)
        parameters = _parameters(full, names, rate, channels)
        checked = dict(parameters)
        self.rate = checked[_ID["PARAM_INPUT_RATE"]]
        self.channels = checked[_ID["PARAM_INPUT_CHANNELS"]]
        _component()
        try:
            self._stream = _krelcom.Stream(parameters, self.channels)
        except ValueError as e:
            raise _refused(e, dict(settings, rate=rate, channels=channels)) from None

    def encode(self, samples):
        """Encodes samples; returns the bytes of the frames completed (maybe b"").

        Samples left over wait for the next call; finish() encodes the rest.
        A long call checks for signals between blocks of 8192 frames: when a
        handler raises (KeyboardInterrupt on Ctrl-C), the exception's
        frames_taken says how many frames of this call were taken; they stay
        encoded and their bytes lead what the next encode() or finish()
        returns, so the stream loses nothing and may go on from there.
        """
        return self._stream.encode(samples)

    def finish(self):
        """Ends the stream: encodes what is left and returns the last bytes.

        Afterwards encode() and finish() raise krelcom.Error (E_UNEXPECTED).
        """
        return self._stream.finish()

    def info_frame(self):
        """The completed information frame after finish(), or None without one.

        Write it over the first len(frame) bytes of the stream. Before
        finish() it raises krelcom.Error (E_UNEXPECTED).
        """
        return self._stream.info_frame()

    @property
    def facts(self):
        """StreamFacts(frames, bytes, delay, padding) after finish(), else None."""
        f = self._stream.facts()
        return None if f is None else StreamFacts(*f)

    @property
    def finished(self):
        """True once finish() has returned the stream's last bytes."""
        return self._stream.finished

    @property
    def closed(self):
        """True once close() has released the component's object."""
        return self._stream.closed

    def close(self):
        """Releases the component's object; later calls raise ValueError."""
        self._stream.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def __repr__(self):
        state = "closed" if self.closed else "finished" if self.finished else "open"
        return "<krelcom.Encoder %d Hz, %d channel(s), %s>" % (self.rate, self.channels, state)


Encoder.__doc__ = Encoder.__doc__.replace("{settings}", _settings_text())


def _channels_of(samples, channels):
    if channels is not None:
        return channels
    shape = getattr(samples, "shape", None)
    if shape is not None and len(shape) == 2:
        if shape[1] > 2:
            raise ValueError("samples: shape %r has more than two channels; the encoder takes "
                             "1 or 2" % (tuple(shape),))
        return shape[1]
    return 1


def encode(samples, rate, channels=None, **settings):
    """A whole stream at once, with its information frame in place: bytes.

    samples as Encoder.encode takes them; channels comes from a 2-D shape
    (n, channels), else it is 1 unless given (2 reads a flat sequence as
    interleaved). The other settings are those of Encoder.
    """
    channels = _channels_of(samples, channels)
    with Encoder(rate=rate, channels=channels, **settings) as e:
        stream = e.encode(samples) + e.finish()
        frame = e.info_frame()
    if frame:
        stream = frame + stream[len(frame):]
    return stream


def _track_gain(value):
    if value is None:
        return None
    if isinstance(value, bool) or not isinstance(value, _numbers.Real):
        raise TypeError("track_gain must be a number of dB or None, not %r" % (value,))
    db = float(value)
    if db != db or db in (float("inf"), float("-inf")):
        raise ValueError("track_gain must be finite, not %r" % (value,))
    return db


def encode_file(src, dst, overwrite=False, *, track_gain=None, **settings):
    """Encodes the audio file src (WAV; AIFF and FLAC too) to the MP3 file dst.

    The file is read by krelenc's readers and written by its rules: the
    output is never the input and never a file that holds audio; an existing
    file is replaced only with overwrite=True, through a temporary file beside
    it, renamed into place once complete (a failure leaves nothing under
    dst). Rate and channels come from the file; the other settings are those
    of Encoder. Returns the StreamFacts. The reader's warnings, and the count
    of float samples clipped, become UserWarning.

    track_gain (dB, e.g. the ReplayGain track gain of read_samples' samples)
    goes into the information frame's radio gain field as krelenc
    --replay-gain writes it; a stream without an information frame (constant
    bitrate) ignores it. None leaves the field empty.

    A source or destination that cannot be had raises the OSError of its
    cause, naming the path: FileNotFoundError (missing, or an empty name, or
    a folder that does not exist), PermissionError, NotADirectoryError,
    IsADirectoryError, FileExistsError (see overwrite). A path holding a NUL
    byte raises ValueError, as os.stat does.
    """
    for name in ("rate", "channels"):
        if name in settings:
            raise TypeError("encode_file takes %s from the file, not as a setting" % name)
    gain = _track_gain(track_gain)
    full, names = _settings(settings)
    parameters = _parameters(full, names, with_input=False)
    _component()
    try:
        facts, warnings, clipped = _krelcom.encode_file(_os.fsdecode(src), _os.fsdecode(dst),
                                                        _flag("overwrite", overwrite), parameters,
                                                        gain)
    except ValueError as e:
        if "refused the settings" in str(e):
            raise _refused(e, settings) from None
        raise
    for w in warnings:
        _warnings.warn("%s: %s" % (_os.fsdecode(src), w), stacklevel=2)
    if clipped:
        _warnings.warn("%s: %d samples clipped" % (_os.fsdecode(src), clipped), stacklevel=2)
    return StreamFacts(*facts)


def read_samples(src):
    """The samples of the audio file src as krelenc reads them; a Samples.

    Every input encode_file takes (WAV, AIFF, AIFC, FLAC) is read by the same
    readers with krelenc's settings, and delivered as the encoder and
    krelenc's loudness meter see it: 16-bit (wider or float samples rounded
    to nearest, float beyond full scale clipped). The reader's warnings and
    the count of clipped samples become UserWarning. The reading releases
    the GIL.

    A source that cannot be had raises the OSError of its cause, as
    encode_file does (FileNotFoundError, PermissionError, IsADirectoryError,
    ...); audio the readers cannot use raises ValueError with their message.
    """
    name = _os.fsdecode(src)
    rate, channels, data, warnings, clipped = _krelcom.read_samples(name)
    for w in warnings:
        _warnings.warn("%s: %s" % (name, w), stacklevel=2)
    if clipped:
        _warnings.warn("%s: %d samples clipped" % (name, clipped), stacklevel=2)
    return Samples(rate, channels, data)
