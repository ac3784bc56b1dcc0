"""Logical message values, independent from their wire representation."""
from inspect import Signature

from collections.abc import Callable
from types import ModuleType
from collections.abc import Mapping
from typing import Any, ClassVar, Protocol, TypeAlias, final

import numpy as np
import numpy.typing as npt
from typing_extensions import Buffer, disjoint_base

from vorn_node.message import Payload, Value

class _WritableMediaBuffer(Protocol):
    def __setitem__(self, key: slice, value: bytes | bytearray, /) -> None: ...

@final
class MediaBuffer:
    """Immutable logical media owner with an explicit copy boundary.

    Transport-backed buffers offer no direct byte view to the host; consumers use ``to_bytes`` when they need
    an owned copy.
    """
    __signature__: ClassVar[Signature]  # from the declared __init__ or __new__

    def __new__(cls, data: memoryview) -> MediaBuffer: ...
    @classmethod
    # Any buffer; arrays named too, since numpy's stubs give them the buffer protocol only from 3.12.
    def from_bytes(cls, data: Buffer | npt.NDArray[Any]) -> MediaBuffer:
        """Share an immutable byte string as a buffer, without copying it."""
    @property
    def byte_size(self) -> int:
        """Number of bytes of the content."""
    @property
    def _byte_size(self) -> int: ...
    @property
    def _owner(self) -> object:
        """The object that keeps the storage alive."""
    def to_bytes(self) -> bytes:
        """Copy the media contents into an owned ``bytes`` value."""
    def _copy_into(self, destination: _WritableMediaBuffer) -> None:
        """Copy directly into transport-owned writable storage."""
    @classmethod
    def _from_transport(
        cls, *, byte_size: int, copy_to_bytes: Callable[[], bytes], owner: object
    ) -> MediaBuffer:
        """Build a buffer whose transport lease is retained by ``owner``."""
    @classmethod
    def _from_storage(
        cls,
        *,
        byte_size: int,
        copy_to_bytes: Callable[[], bytes],
        copy_into: Callable[[_WritableMediaBuffer], None],
        owner: object,
    ) -> MediaBuffer:
        """Build a buffer from validated immutable storage operations."""

@disjoint_base
class TensorValue:
    """Element bytes of an n-dimensional array: little-endian, row-major, with the element type name and the
    shape.
    """
    __signature__: ClassVar[Signature]  # from the declared __init__ or __new__
    __match_args__: ClassVar[tuple[str, str, str]]
    @property
    def dtype(self) -> str: ...
    @property
    def shape(self) -> tuple[int, ...]: ...
    @property
    def data(self) -> memoryview: ...
    def __init__(self, dtype: str, shape: tuple[int, ...], data: memoryview) -> None: ...
    @classmethod
    def from_numpy(cls, array: Any) -> TensorValue:
        """Snapshot a numeric array in C order with little-endian storage."""
    def to_numpy(self) -> npt.NDArray[Any]:
        """Return an independent, writable array, including after transport decoding."""

@disjoint_base
class ImageValue:
    """An image: raw pixels of a raw encoding or the bytes of an encoded image, in a MediaBuffer."""
    __signature__: ClassVar[Signature]  # from the declared __init__ or __new__
    __match_args__: ClassVar[tuple[str, str, str, str]]
    @property
    def encoding(self) -> str: ...
    @property
    def width(self) -> int: ...
    @property
    def height(self) -> int: ...
    @property
    def data(self) -> MediaBuffer: ...
    def __init__(self, encoding: str, width: int, height: int, data: MediaBuffer) -> None: ...
    @classmethod
    def from_bytes(cls, data: bytes, *, encoding: str, width: int, height: int) -> ImageValue:
        """Wrap owned image bytes with their encoding and dimensions."""
    def to_bytes(self) -> bytes:
        """Copy the image bytes out of their local or transport-owned buffer."""
    @classmethod
    def from_numpy(cls, array: Any, *, encoding: str) -> ImageValue:
        """Snapshot a uint8 raw image; infer dimensions without changing its encoding."""
    def to_numpy(self) -> npt.NDArray[np.uint8]:
        """Copy raw pixels to a writable array; encoded images require an image decoder."""

@disjoint_base
class AudioValue:
    """Audio samples with their encoding and layout, in a MediaBuffer."""
    __signature__: ClassVar[Signature]  # from the declared __init__ or __new__
    __match_args__: ClassVar[tuple[str, str, str, str, str]]
    @property
    def encoding(self) -> str: ...
    @property
    def sample_rate(self) -> int: ...
    @property
    def channels(self) -> int: ...
    @property
    def frame_count(self) -> int: ...
    @property
    def data(self) -> MediaBuffer: ...
    def __init__(
        self, encoding: str, sample_rate: int, channels: int, frame_count: int, data: MediaBuffer
    ) -> None: ...


@disjoint_base
class Message:
    """One stream message as an output port publishes it."""
    __signature__: ClassVar[Signature]  # from the declared __init__ or __new__
    __match_args__: ClassVar[tuple[str, str, str]]
    @property
    def timestamp_ns(self) -> int: ...
    @property
    def sequence(self) -> int: ...
    @property
    def payload(self) -> Payload: ...
    def __init__(self, timestamp_ns: int, sequence: int, payload: Mapping[str, Value]) -> None: ...

@disjoint_base
class ReceivedMessage:
    """One stream message as an input port delivers it."""
    __signature__: ClassVar[Signature]  # from the declared __init__ or __new__
    __match_args__: ClassVar[tuple[str, str, str, str]]
    @property
    def timestamp_ns(self) -> int: ...
    @property
    def sequence(self) -> int: ...
    @property
    def payload(self) -> Payload: ...
    @property
    def received_at_ns(self) -> int: ...
    def __init__(
        self, timestamp_ns: int, sequence: int, payload: Mapping[str, Value], received_at_ns: int
    ) -> None: ...

def _raw_image_shape(encoding: str, width: int, height: int) -> tuple[int, ...]:
    """The array shape of one raw image of the encoding and dimensions."""
def _numpy() -> ModuleType:
    """Import the array library for a conversion."""
