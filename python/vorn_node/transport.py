"""Transport binding interfaces used by the public Port API."""

import collections.abc as _abc
import typing as _typing

from vorn_node.message import Message as _Message
from vorn_node.message import Payload as _Payload

from vorn_node._types.transport import OverflowPolicy as OverflowPolicy
from vorn_node._vorn.transport import (
    ReceiveBufferPolicy as ReceiveBufferPolicy,
    _EngineBinding as _EngineBinding,
    _EnginePolledStreamInputBinding as _EnginePolledStreamInputBinding,
    _EngineCallbackStreamInputBinding as _EngineCallbackStreamInputBinding,
    _EngineStreamOutputBinding as _EngineStreamOutputBinding,
    _EngineRequestClientBinding as _EngineRequestClientBinding,
    _EngineRequestServerBinding as _EngineRequestServerBinding,
    _UnconnectedStreamOutputBinding as _UnconnectedStreamOutputBinding,
    _UnconnectedRequestServerBinding as _UnconnectedRequestServerBinding,
    _MessageReceiver as _MessageReceiver,
    _RequestReceiver as _RequestReceiver,
    unconnected_provider_binding as unconnected_provider_binding,
)


MessageReceiver: _typing.TypeAlias = _abc.Callable[[_Message], None]
RequestReceiver: _typing.TypeAlias = _abc.Callable[[_Payload], _Payload]


class PolledStreamInputBinding(_typing.Protocol):
    """Transport of a polled stream input: buffers messages that the port takes without waiting."""

    def start(self, policy: ReceiveBufferPolicy) -> None:
        """Start receiving into a buffer of the policy's capacity and overflow."""

    def try_receive(self) -> _Message | None:
        """Take the oldest buffered message without waiting; None when there is none."""

    @property
    def dropped_count(self) -> int:
        """How many messages the buffer has dropped."""

    def close(self) -> None:
        """Release the transport; a second close does nothing."""


class CallbackStreamInputBinding(_typing.Protocol):
    """Transport of a callback stream input: delivers each message to a receiver on its own thread."""

    def start(self, receiver: MessageReceiver, policy: ReceiveBufferPolicy) -> None:
        """Start delivering each buffered message to `receiver`."""

    @property
    def dropped_count(self) -> int:
        """How many messages the buffer has dropped."""

    def close(self) -> None:
        """Release the transport; a second close does nothing."""


class StreamOutputBinding(_typing.Protocol):
    """Transport of a stream output: takes each published message on the caller's thread."""

    def publish(self, message: _Message) -> None:
        """Send one message."""

    def close(self) -> None:
        """Release the transport; a second close does nothing."""


class RequestClientBinding(_typing.Protocol):
    """Transport of a request client: sends one request and waits for its reply."""

    def request(self, payload: _Payload, timeout_s: float | None = None) -> _Payload:
        """Send one request and return its reply, waiting up to `timeout_s` seconds when given."""

    def close(self) -> None:
        """Release the transport; a second close does nothing."""


class RequestServerBinding(_typing.Protocol):
    """Transport of a request server: hands each incoming request to a receiver."""

    def start(self, receiver: RequestReceiver) -> None:
        """Start handing each incoming request to `receiver`, whose result is the reply."""

    def close(self) -> None:
        """Release the transport; a second close does nothing."""


PortBinding: _typing.TypeAlias = _typing.Union[
    PolledStreamInputBinding,
    CallbackStreamInputBinding,
    StreamOutputBinding,
    RequestClientBinding,
    RequestServerBinding,
]


