# SPDX-License-Identifier: LGPL-2.1-or-later
"""Cameras of a slave media chip attached over PCI Express, as NumPy arrays."""

from types import TracebackType
from typing import Iterator, Literal, Optional, Tuple, Type, Union

import numpy as np
import numpy.typing as npt

__version__: str

_Format = Literal["NV12", "RGB", "BGR", "I420", "GRAY", "nv12", "rgb", "bgr", "i420", "gray"]
_Bytes = Union[bytes, bytearray, memoryview, npt.NDArray[np.uint8]]
Picture = npt.NDArray[np.uint8]


class Error(Exception):
    """A failure of the slave chip, its link or a camera."""


class NoChip(Error):
    """This machine has no slave chip: the message names the missing device and the zkboard line."""


class LinkDown(Error):
    """The link to the slave chip did not come up, or is stuck on a call without a reply."""


class SlaveTimeout(Error, TimeoutError):
    """The slave chip did not answer within the timeout."""


class ChipBusy(Error):
    """Another program holds the chip's lock."""
    pid: Optional[int]
    program: Optional[str]


def quiet(on: bool = True) -> None:
    """Drops the library's console lines (quiet(False): standard error again)."""


class CameraInfo:
    """One camera of the slave chip, as cameras() lists it."""
    @property
    def camera(self) -> int: ...
    @property
    def status(self) -> Literal["open", "closed", "absent", "unknown"]:
        """'open' or 'closed' in this process, as the library's camera table has it; 'absent'
        for a camera the library does not serve; 'unknown' for a code it has no name for (0 before
        its table is filled)."""
    @property
    def width(self) -> int: ...
    @property
    def height(self) -> int: ...
    @property
    def size(self) -> Tuple[int, int]: ...
    @property
    def host_chip(self) -> int: ...
    @property
    def slave_chip(self) -> int: ...


def cameras(timeout: Optional[float] = None) -> list[CameraInfo]:
    """The cameras of the slave chip, as `zkcam list --json` tells them; brings the link up."""


class Frame:
    """A picture with its sequence number and its time.monotonic() time stamp."""
    @property
    def array(self) -> Picture: ...
    @property
    def sequence(self) -> int: ...
    @property
    def timestamp(self) -> float: ...


class Frames(Iterator[Frame]):
    def __iter__(self) -> "Frames": ...
    def __next__(self) -> Frame: ...


class Camera:
    """A camera of the slave chip, opened; a context manager that closes it."""
    def __init__(self, index: int = 0, size: Optional[Tuple[int, int]] = None,
                 timeout: Optional[float] = None) -> None: ...
    def close(self) -> None: ...
    def __enter__(self) -> "Camera": ...
    def __exit__(self, exc_type: Optional[Type[BaseException]], exc: Optional[BaseException],
                 tb: Optional[TracebackType]) -> None: ...
    @property
    def index(self) -> int: ...
    @property
    def closed(self) -> bool: ...
    @property
    def sequence(self) -> int: ...
    timeout: Optional[float]
    size: Tuple[int, int]
    value: int
    def capture_array(self, format: _Format = "NV12", out: Optional[Picture] = None) -> Picture:
        """One picture: NV12 and I420 (h * 3 // 2, w), RGB and BGR (h, w, 3), GRAY (h, w)."""
    def capture_planes(self) -> Tuple[Picture, Picture]:
        """One NV12 picture as its Y (h, w) and UV (h // 2, w // 2, 2) planes, views of one buffer."""
    def capture_file(self, path: str) -> None:
        """One picture into a .png, .jpg, .jpeg, .y4m, .nv12 or .yuv file, placed whole."""
    def frames(self, n: Optional[int] = None, format: _Format = "NV12") -> Frames:
        """n pictures (None: without end) as Frame objects."""


class RingSender:
    """The sending end of a ring transfer."""
    def __init__(self, peer: int = 1, ring: Optional[Tuple[int, int]] = None, buffer_size: int = 1048576,
                 write_done_port: int = 200, read_done_port: int = 201, setup_port: int = 202,
                 timeout: Optional[float] = None) -> None: ...
    def send(self, data: _Bytes) -> None: ...
    def drain(self) -> None: ...
    def close(self) -> None: ...
    def __enter__(self) -> "RingSender": ...
    def __exit__(self, exc_type: Optional[Type[BaseException]], exc: Optional[BaseException],
                 tb: Optional[TracebackType]) -> None: ...
    @property
    def ring_address(self) -> int: ...
    @property
    def ring_size(self) -> int: ...
    @property
    def max_piece(self) -> int: ...


class RingReceiver:
    """The receiving end of a ring transfer: owns the ring."""
    def __init__(self, peer: int = 0, size: int = 24883200, write_done_port: int = 200, read_done_port: int = 201,
                 setup_port: Optional[int] = 202, timeout: Optional[float] = None) -> None: ...
    def receive(self) -> memoryview:
        """The next region, read-only and in place, valid until the next call."""
    def release(self) -> None: ...
    def close(self) -> None: ...
    def __enter__(self) -> "RingReceiver": ...
    def __exit__(self, exc_type: Optional[Type[BaseException]], exc: Optional[BaseException],
                 tb: Optional[TracebackType]) -> None: ...
    @property
    def address(self) -> int: ...
    @property
    def size(self) -> int: ...
