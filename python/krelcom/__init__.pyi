import os
from typing import Any, Literal, NamedTuple, Optional, Tuple, TypedDict, Union

from typing_extensions import Buffer as _Buffer  # the buffer protocol (PEP 688)
from typing_extensions import Unpack

_Samples = _Buffer
_Path = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
_Mode = Literal["joint", "stereo", "dual", "mono"]

BITRATES_MPEG1: Tuple[int, ...]
BITRATES_MPEG2: Tuple[int, ...]
OUTPUT_RATES: Tuple[int, ...]
MODES: dict[str, int]
RATE_RANGE: Tuple[int, int]
FILTER_RANGE: Tuple[int, int]
SETTINGS: dict[str, Any]

class Error(Exception):
    hresult: int
    def __init__(self, message: str, hresult: int = ...) -> None: ...

class StreamFacts(NamedTuple):
    frames: int
    bytes: int
    delay: int
    padding: int

class Samples(NamedTuple):
    rate: int
    channels: int
    data: bytes

def module_path() -> str: ...

class Encoder:
    rate: int
    channels: int
    def __init__(
        self, rate: int = 44100, channels: int = 2, **settings: Unpack[_Settings]
    ) -> None: ...
    def encode(self, samples: _Samples) -> bytes: ...
    def finish(self) -> bytes: ...
    def info_frame(self) -> Optional[bytes]: ...
    @property
    def facts(self) -> Optional[StreamFacts]: ...
    @property
    def finished(self) -> bool: ...
    @property
    def closed(self) -> bool: ...
    def close(self) -> None: ...
    def __enter__(self) -> "Encoder": ...
    def __exit__(self, *exc: Any) -> Literal[False]: ...

class _Settings(TypedDict, total=False):
    """Encoder's settings beside rate and channels, in the parameter list's
    order (SETTINGS), and the short spellings of the VBR bounds."""

    mode: _Mode
    output_rate: Optional[int]
    bitrate: Optional[int]
    lowpass: Optional[int]
    lowpass_width: int
    highpass: Optional[int]
    highpass_width: int
    quality: int
    vbr: bool
    info_frame: bool
    vbr_quality: int
    vbr_min_bitrate: Optional[int]
    vbr_max_bitrate: Optional[int]
    threads: int
    crc: bool
    vbr_min: Optional[int]
    vbr_max: Optional[int]

def encode(
    samples: _Samples, rate: int, channels: Optional[int] = None, **settings: Unpack[_Settings]
) -> bytes: ...
def encode_file(
    src: _Path,
    dst: _Path,
    overwrite: bool = False,
    *,
    track_gain: Optional[float] = None,
    **settings: Unpack[_Settings],
) -> StreamFacts: ...
def read_samples(src: _Path) -> Samples: ...
