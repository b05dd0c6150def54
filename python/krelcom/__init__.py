"""MPEG-1/2 Layer III (MP3) encoding through the KrelCom component.

Three lines make an MP3 from a NumPy array (int16, or float in [-1, 1]):

    import krelcom
    mp3 = krelcom.encode(samples, 44100, bitrate=192)
    open("out.mp3", "wb").write(mp3)

`Encoder` encodes a stream in pieces, `encode` a whole stream at once and
`encode_file` a WAV (or AIFF, or FLAC) file, under the same rules as the
command-line encoder krelenc: it never writes onto its input, never over a
file that holds audio, and over another file only with overwrite=True.

The encoder is the component KrelCom.so, loaded by path (no registration):
$KRELCOM_MODULE when set, else the module installed beside this package.
The encoding calls release the GIL, so threads encode streams in parallel.
"""

import os as _os
import warnings as _warnings
from typing import NamedTuple as _NamedTuple

from . import _krelcom
from ._location import MODULE_PATH as _MODULE_PATH

__all__ = ["Encoder", "Error", "StreamFacts", "encode", "encode_file", "module_path"]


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


def module_path():
    """The path of the component module this package loads."""
    path = _os.environ.get("KRELCOM_MODULE")
    if path:
        return path
    return _os.path.normpath(_os.path.join(_os.path.dirname(__file__), _MODULE_PATH))


def _component():
    return _krelcom.load_component(module_path())


# ---- Settings ---------------------------------------------------------------------------

# Layer III bitrates in kbit/s: MPEG-1 output rates (32, 44.1, 48 kHz) and
# MPEG-2 output rates (16, 22.05, 24 kHz).
BITRATES_MPEG1 = (32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320)
BITRATES_MPEG2 = (8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160)
OUTPUT_RATES = (16000, 22050, 24000, 32000, 44100, 48000)
MODES = {"stereo": 0, "joint": 1, "dual": 2, "mono": 3}
RATE_RANGE = (1000, 192000)
FILTER_RANGE = (0, 96000)

_BITRATES = tuple(sorted(set(BITRATES_MPEG1) | set(BITRATES_MPEG2)))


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


def _parameters(rate, channels, bitrate, quality, vbr, vbr_quality, vbr_min, vbr_max, mode,
                output_rate, lowpass, highpass, crc, info_frame, with_input=True):
    """Checks the settings; the (id, value) pairs of the component's parameters."""
    k = _krelcom
    p = []
    if with_input:
        p.append((k.PARAM_INPUT_RATE, _integer("rate", rate, bounds=RATE_RANGE,
                                               text="%d to %d Hz" % RATE_RANGE)))
        p.append((k.PARAM_INPUT_CHANNELS, _integer("channels", channels, allowed=(1, 2))))
    vbr = _flag("vbr", vbr)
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
            p.append((k.PARAM_BITRATE, bitrate))
    p.append((k.PARAM_QUALITY, _integer("quality", quality, bounds=(1, 9),
                                        text="1 (best, slowest) to 9 (fastest)")))
    if not isinstance(mode, str) or mode not in MODES:
        raise ValueError("mode=%r: allowed are %s" % (mode, ", ".join(map(repr, MODES))))
    p.append((k.PARAM_CHANNEL_MODE, MODES[mode]))
    if output_rate is not None:
        p.append((k.PARAM_OUTPUT_RATE, _integer("output_rate", output_rate, allowed=OUTPUT_RATES,
                                                text="None (chosen from rate and bitrate), "
                                                     + ", ".join(map(str, OUTPUT_RATES)) + " Hz")))
    if lowpass is not None:
        hz = _integer("lowpass", lowpass, bounds=FILTER_RANGE,
                      text="None (automatic), 0 (none) or a cutoff of 1 to %d Hz" % FILTER_RANGE[1])
        p.append((k.PARAM_LOWPASS_FREQ, hz if hz > 0 else -1))
    if highpass is not None:
        hz = _integer("highpass", highpass, bounds=FILTER_RANGE,
                      text="None or 0 (none) or a cutoff of 1 to %d Hz" % FILTER_RANGE[1])
        if hz > 0:
            p.append((k.PARAM_HIGHPASS_FREQ, hz))
    if _flag("crc", crc):
        raise ValueError("crc=True: the component writes no CRC protection; allowed is False "
                         "(krelenc --crc protects its frames)")
    info_frame = _flag("info_frame", info_frame)
    # The VBR settings are checked even for a CBR stream, so that a mistyped
    # value is not passed over.
    vbr_quality = _integer("vbr_quality", vbr_quality, bounds=(0, 9), text="0 (best) to 9")
    bounds = []
    for name, value, pid in (("vbr_min", vbr_min, k.PARAM_VBR_MIN_BITRATE),
                             ("vbr_max", vbr_max, k.PARAM_VBR_MAX_BITRATE)):
        if value is not None:
            bounds.append((pid, _integer(name, value, allowed=_BITRATES,
                                         text="None or a bitrate of the table: "
                                              + ", ".join(map(str, _BITRATES)))))
    if vbr_min is not None and vbr_max is not None and vbr_min > vbr_max:
        raise ValueError("vbr_min=%d, vbr_max=%d: vbr_min must not exceed vbr_max"
                         % (vbr_min, vbr_max))
    if vbr:
        p += [(k.PARAM_VBR, 1), (k.PARAM_VBR_QUALITY, vbr_quality)] + bounds
        p.append((k.PARAM_VBR_INFO_FRAME, int(info_frame)))
    else:
        p.append((k.PARAM_INFO_FRAME, int(info_frame)))
    return p


_DEFAULTS = dict(rate=44100, channels=2, bitrate=128, quality=5, vbr=False, vbr_quality=4,
                 vbr_min=None, vbr_max=None, mode="joint", output_rate=None, lowpass=None,
                 highpass=None, crc=False, info_frame=True)


def _refused(error, settings):
    """The component's refusal of a combination each value of which is legal."""
    given = ", ".join("%s=%r" % (k, v) for k, v in settings.items() if _DEFAULTS.get(k) != v)
    return ValueError("the component refused the settings (%s): %s; bitrate, vbr_min and "
                      "vbr_max must belong to the output rate's table: %s kbit/s at 32000 to "
                      "48000 Hz, %s at 16000 to 24000 Hz"
                      % (given or "the defaults", error, ", ".join(map(str, BITRATES_MPEG1)),
                         ", ".join(map(str, BITRATES_MPEG2))))


# ---- The encoder ------------------------------------------------------------------------

class Encoder:
    """An MP3 stream, encoded in pieces.

    rate         input sample rate in Hz, 1000 to 192000; resampled when it is
                 not the output rate.
    channels     1 or 2, the channels of the samples given to encode().
    bitrate      kbit/s of a constant-bitrate stream: 32 to 320 at MPEG-1
                 output rates, 8 to 160 at MPEG-2 ones (BITRATES_MPEG1,
                 BITRATES_MPEG2); None for the component's default (128 or 64).
                 Ignored with vbr=True.
    quality      1 (best, slowest) to 9 (fastest).
    vbr          True: variable bitrate, by vbr_quality 0 (best) to 9, within
                 vbr_min and vbr_max kbit/s (None: the table's ends).
    mode         "joint" (joint stereo), "stereo", "dual" or "mono"; one input
                 channel always gives "mono", two with "mono" are mixed down.
    output_rate  None (chosen from rate and bitrate) or one of 16000, 22050,
                 24000, 32000, 44100, 48000 Hz.
    lowpass      None (automatic), 0 (none) or a cutoff in Hz.
    highpass     None or 0 (none) or a cutoff in Hz.
    crc          False only: the component writes no CRC protection.
    info_frame   True: the stream begins with an information frame (frame
                 count, byte count, seek table, encoder delay and padding for
                 gapless playback; "Xing" for VBR, "Info" for CBR), reserved
                 as zero bytes and completed by finish(): info_frame()
                 returns it, to be written over the stream's first bytes
                 (encode() and encode_file() do that themselves).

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

    def __init__(self, rate=44100, channels=2, bitrate=128, quality=5, vbr=False, vbr_quality=4,
                 vbr_min=None, vbr_max=None, mode="joint", output_rate=None, lowpass=None,
                 highpass=None, crc=False, info_frame=True):
        settings = dict(rate=rate, channels=channels, bitrate=bitrate, quality=quality, vbr=vbr,
                        vbr_quality=vbr_quality, vbr_min=vbr_min, vbr_max=vbr_max, mode=mode,
                        output_rate=output_rate, lowpass=lowpass, highpass=highpass, crc=crc,
                        info_frame=info_frame)
        parameters = _parameters(**settings)
        checked = dict(parameters)
        self.rate = checked[_krelcom.PARAM_INPUT_RATE]
        self.channels = checked[_krelcom.PARAM_INPUT_CHANNELS]
        _component()
        try:
            self._stream = _krelcom.Stream(parameters, self.channels)
        except ValueError as e:
            raise _refused(e, settings) from None

    def encode(self, samples):
        """Encodes samples; returns the bytes of the frames completed (maybe b"").

        Samples left over wait for the next call; finish() encodes the rest.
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


def encode_file(src, dst, overwrite=False, **settings):
    """Encodes the audio file src (WAV; AIFF and FLAC too) to the MP3 file dst.

    The file is read by krelenc's readers and written by its rules: the
    output is never the input and never a file that holds audio; an existing
    file is replaced only with overwrite=True, through a temporary file beside
    it, renamed into place once complete (a failure leaves nothing under
    dst). Rate and channels come from the file; the other settings are those
    of Encoder. Returns the StreamFacts. The reader's warnings, and the count
    of float samples clipped, become UserWarning.
    """
    for name in ("rate", "channels"):
        if name in settings:
            raise TypeError("encode_file takes %s from the file, not as a setting" % name)
    full = dict(_DEFAULTS)
    unknown = set(settings) - set(full)
    if unknown:
        raise TypeError("encode_file got unknown settings: %s" % ", ".join(sorted(unknown)))
    full.update(settings)
    parameters = _parameters(with_input=False, **full)
    _component()
    try:
        facts, warnings, clipped = _krelcom.encode_file(_os.fsdecode(src), _os.fsdecode(dst),
                                                        _flag("overwrite", overwrite), parameters)
    except ValueError as e:
        if "refused the settings" in str(e):
            raise _refused(e, settings) from None
        raise
    for w in warnings:
        _warnings.warn("%s: %s" % (_os.fsdecode(src), w), stacklevel=2)
    if clipped:
        _warnings.warn("%s: %d samples clipped" % (_os.fsdecode(src), clipped), stacklevel=2)
    return StreamFacts(*facts)
