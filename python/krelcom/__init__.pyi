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

class Error(Exception):
    hresult: int
    def __init__(self, message: str, hresult: int = ...) -> None: ...

class StreamFacts(NamedTuple):
    frames: int
    bytes: int
    delay: int
    padding: int

def module_path() -> str: ...

class Encoder:
    rate: int
    channels: int
    def __init__(
        self,
        rate: int = 44100,
        channels: int = 2,
        bitrate: Optional[int] = 128,
        quality: int = 5,
        vbr: bool = False,
        vbr_quality: int = 4,
        vbr_min: Optional[int] = None,
        vbr_max: Optional[int] = None,
        mode: _Mode = "joint",
        output_rate: Optional[int] = None,
        lowpass: Optional[int] = None,
        highpass: Optional[int] = None,
        crc: bool = False,
        info_frame: bool = True,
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
    """Encoder's settings beside rate and channels, for encode and encode_file."""

    bitrate: Optional[int]
    quality: int
    vbr: bool
    vbr_quality: int
    vbr_min: Optional[int]
    vbr_max: Optional[int]
    mode: _Mode
    output_rate: Optional[int]
    lowpass: Optional[int]
    highpass: Optional[int]
    crc: bool
    info_frame: bool

def encode(
    samples: _Samples, rate: int, channels: Optional[int] = None, **settings: Unpack[_Settings]
) -> bytes: ...
def encode_file(
    src: _Path, dst: _Path, overwrite: bool = False, **settings: Unpack[_Settings]
) -> StreamFacts: ...
