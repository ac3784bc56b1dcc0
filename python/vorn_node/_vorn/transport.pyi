"""Transport binding interfaces used by the public Port API."""
from typing import Never

from vorn_node._vorn import _PybindType

from collections.abc import Callable
from typing import Any, Protocol, Union

from vorn_node.contract import PortDirection
from vorn_node.message import Message, Payload
from vorn_node.transport import (
    CallbackStreamInputBinding,
    MessageReceiver,
    OverflowPolicy,
    PolledStreamInputBinding,
    PortBinding,
    RequestClientBinding,
    RequestReceiver,
    RequestServerBinding,
    StreamOutputBinding,
)

class ReceiveBufferPolicy(metaclass=_PybindType):
    """Capacity and overflow policy of a stream input's receive buffer."""
    def __init__(self, capacity: int, overflow: OverflowPolicy) -> None:
        """A buffer of `capacity` messages; `overflow` says which one goes when it is full. Raises ValueError for
        a capacity that is not positive.
        """
    @property
    def capacity(self) -> int: ...
    @property
    def overflow(self) -> OverflowPolicy: ...
    def __eq__(self, other: object) -> bool:
        """Equal to a policy of the same capacity and overflow."""
    def __hash__(self) -> int:
        """The hash of the capacity and overflow."""
    def __reduce__(self) -> tuple[type[ReceiveBufferPolicy], tuple[int, OverflowPolicy]]:
        """Pickles as the class called with the capacity and overflow policy."""
    def __repr__(self) -> str:
        """The capacity and overflow policy, as the class is called with them."""

class _EngineBinding(metaclass=_PybindType):
    # Made by the engine only: pybind11 refuses any construction from Python.
    """A transport binding implemented in the engine."""
    def __init__(self, *args: Never, **kwargs: Never) -> None: ...
    def close(self) -> None:
        """Releases the transport; a second close does nothing."""

class _EnginePolledStreamInputBinding(_EngineBinding, metaclass=_PybindType):
    # Made by the engine only: pybind11 refuses any construction from Python.
    """An engine transport of a polled stream input."""
    def __init__(self, *args: Never, **kwargs: Never) -> None: ...
    def start(self, policy: ReceiveBufferPolicy) -> None:
        """Starts receiving into a buffer of the policy's capacity."""
    def try_receive(self) -> Message | None:
        """Takes the oldest buffered message; None when there is none."""
    @property
    def dropped_count(self) -> int: ...

class _EngineCallbackStreamInputBinding(_EngineBinding, metaclass=_PybindType):
    # Made by the engine only: pybind11 refuses any construction from Python.
    """An engine transport of a callback stream input."""
    def __init__(self, *args: Never, **kwargs: Never) -> None: ...
    def start(self, receiver: MessageReceiver, policy: ReceiveBufferPolicy) -> None:
        """Starts delivering each buffered message to `receiver`."""
    @property
    def dropped_count(self) -> int: ...

class _EngineStreamOutputBinding(_EngineBinding, metaclass=_PybindType):
    # Made by the engine only: pybind11 refuses any construction from Python.
    """An engine transport of a stream output."""
    def __init__(self, *args: Never, **kwargs: Never) -> None: ...
    def publish(self, message: Message) -> None:
        """Sends one message."""
    def loan_buffer(self, byte_size: int) -> memoryview:
        """A writable buffer of byte_size bytes to fill, then publish through MediaBuffer.from_bytes: in the
        binding's shared memory when it has one, so that the publish copies nothing, else in ordinary memory.
        What it holds is unspecified: write all of it, and nothing once it is published.
        """

class _EngineRequestClientBinding(_EngineBinding, metaclass=_PybindType):
    # Made by the engine only: pybind11 refuses any construction from Python.
    """An engine transport of a request client."""
    def __init__(self, *args: Never, **kwargs: Never) -> None: ...
    def request(self, payload: Payload, timeout_s: float | None = None) -> Payload:
        """Sends one request and returns its reply, waiting up to `timeout_s` seconds when given."""

class _EngineRequestServerBinding(_EngineBinding, metaclass=_PybindType):
    # Made by the engine only: pybind11 refuses any construction from Python.
    """An engine transport of a request server."""
    def __init__(self, *args: Never, **kwargs: Never) -> None: ...
    def start(self, receiver: RequestReceiver) -> None:
        """Starts handing each request to `receiver`."""

class _UnconnectedStreamOutputBinding(_EngineStreamOutputBinding, metaclass=_PybindType):
    def __init__(self) -> None: ...
    def publish(self, message: Any) -> None: ...
    def close(self) -> None:
        """Releases the transport; a second close does nothing."""

class _UnconnectedRequestServerBinding(_EngineRequestServerBinding, metaclass=_PybindType):
    def __init__(self) -> None: ...
    def start(self, receiver: Any) -> None: ...
    def close(self) -> None:
        """Releases the transport; a second close does nothing."""

class _MessageReceiver(metaclass=_PybindType):
    # Made by the engine only: pybind11 refuses any construction from Python.
    """Hands one message to a port."""
    def __init__(self, *args: Never, **kwargs: Never) -> None: ...
    def __call__(self, message: Message) -> None: ...
    def __eq__(self, other: object) -> bool:
        """Equal to a receiver of the same port."""
    def __hash__(self) -> int:
        """The hash of its port."""

class _RequestReceiver(metaclass=_PybindType):
    # Made by the engine only: pybind11 refuses any construction from Python.
    """Hands one request to a port and returns its reply."""
    def __init__(self, *args: Never, **kwargs: Never) -> None: ...
    def __call__(self, payload: Payload) -> Payload: ...
    def __eq__(self, other: object) -> bool:
        """Equal to a receiver of the same port."""
    def __hash__(self) -> int:
        """The hash of its port."""

def unconnected_provider_binding(direction: PortDirection) -> PortBinding:
    """A new binding that discards what it is given, for a provider port with no consumer."""
