"""Public transport-independent Port API."""
from typing import Never

from vorn_node._vorn import _PybindType

from collections.abc import Callable, Mapping
from typing import Any

from vorn_node.contract import PayloadContract, PortContract, TransportMode, ValueKind
from vorn_node.message import Message, Payload, ReceivedMessage, Value
from vorn_node.transport import OverflowPolicy, PortBinding, ReceiveBufferPolicy
from vorn_node.port import CallbackDispatcher, InputCallback, RequestDispatcher, RequestHandler

class PortError(RuntimeError):
    """Misuse of a port's state."""
class PortNotBoundError(PortError):
    """An operation that needs a binding was called on an unbound port."""
class PayloadValidationError(PortError):
    """A payload breaks its port's contract."""


class Port(metaclass=_PybindType):
    """A named port of a Node with its contract; a binding carries its messages."""
    def __init__(self, name: str, contract: PortContract) -> None:
        """A port called `name` with `contract`."""
    @property
    def name(self) -> str: ...
    @property
    def contract(self) -> PortContract: ...
    def bind(self, binding: PortBinding) -> None:
        """Binds the port to `binding` and starts it. Raises PortError while already bound and TypeError for a
        binding of another kind.
        """
    def unbind(self) -> None:
        """Forgets the binding, waits for calls in flight, then closes it. Does nothing while unbound."""
    def _set_contract(self, contract: PortContract) -> None: ...
    @property
    def _contract(self) -> PortContract: ...
    @property
    def _binding(self) -> PortBinding | None: ...

class _StreamInputPort(Port, metaclass=_PybindType):
    """A stream input port: its receive queue's capacity and overflow policy, and what it dropped."""
    def set_payload_contract(self, payload_contract: PayloadContract) -> None:
        """Replace the payload contract while unbound, preserving this input Port."""
    @property
    def capacity(self) -> int: ...
    @property
    def overflow(self) -> OverflowPolicy: ...
    @property
    def dropped_count(self) -> int: ...
    @property
    def _receive_policy(self) -> ReceiveBufferPolicy: ...
    def _to_received(self, message: Message) -> ReceivedMessage: ...
    @property
    def _payload(self) -> PayloadContract: ...

class PolledInputPort(_StreamInputPort, metaclass=_PybindType):
    """A stream input that the Node polls: received messages queue until taken."""
    def __init__(
        self,
        name: str,
        payload_contract: PayloadContract,
        *,
        capacity: int,
        overflow: OverflowPolicy,
        transport: TransportMode = TransportMode.AUTO,
    ) -> None:
        """An input called `name` queueing at most `capacity` messages; `overflow` says which one goes when the
        queue is full.
        """
    def latest(self) -> ReceivedMessage | None:
        """The last message a poll returned, or None; kept across unbind and bind."""
    def poll_next(self) -> ReceivedMessage | None:
        """Remove and return the oldest queued message without blocking; None when none is queued. Raises
        PortNotBoundError while unbound and PayloadValidationError for a message that breaks the contract.
        """
    def poll_latest(self) -> ReceivedMessage | None:
        """Drain queued messages and return the most recently observed message. Raises PortNotBoundError while
        unbound.
        """
    def set_payload_contract(self, payload_contract: PayloadContract) -> None:
        """Replace the contract while unbound and discard the last received value."""
    @property
    def _latest(self) -> ReceivedMessage | None: ...

class CallbackInputPort(_StreamInputPort, metaclass=_PybindType):
    """A stream input that hands each received message to a callback."""
    def __init__(
        self,
        name: str,
        payload_contract: PayloadContract,
        *,
        capacity: int,
        overflow: OverflowPolicy,
        transport: TransportMode = TransportMode.AUTO,
        callback: InputCallback,
        dispatcher: CallbackDispatcher,
    ) -> None:
        """An input called `name` whose messages `dispatcher` hands to `callback`, at most `capacity` waiting;
        `overflow` says which one goes when they are too many.
        """
    @property
    def _accept(self) -> Callable[[Message], None]: ...

class StreamOutputPort(Port, metaclass=_PybindType):
    """A stream output: each published message gets the port's next sequence number."""
    def __init__(self, name: str, payload_contract: PayloadContract, *, transport: TransportMode = TransportMode.AUTO) -> None:
        """An output called `name` whose payloads must meet `payload_contract`."""
    def set_payload_contract(self, payload_contract: PayloadContract) -> None:
        """Replace the payload contract while unbound, preserving this output Port."""
    def publish(self, *, timestamp_ns: int, payload: Mapping[str, Value]) -> Message:
        """Publishes `payload` stamped `timestamp_ns` and returns the message handed to the binding. Raises
        PortNotBoundError while unbound and PayloadValidationError for a payload that breaks the contract.
        """
    def loan_buffer(self, byte_size: int) -> memoryview:
        """A writable buffer of byte_size bytes from the binding, to fill and then publish as media data through
        MediaBuffer.from_bytes: over shared memory the publish then copies nothing. What it holds is
        unspecified: write all of it, and nothing once it is published.
        """
    @property
    def _next_sequence(self) -> int: ...
    @property
    def _payload(self) -> PayloadContract: ...

class RequestClientPort(Port, metaclass=_PybindType):
    """A request client: sends one request payload and returns the reply."""
    def __init__(
        self,
        name: str,
        request: PayloadContract,
        response: PayloadContract,
        *,
        request_transport: TransportMode = TransportMode.AUTO,
        response_transport: TransportMode = TransportMode.AUTO,
    ) -> None:
        """A client called `name` whose requests meet `request` and whose replies meet `response`."""
    def set_request_contract(self, request: PayloadContract) -> None:
        """Replace the request contract while unbound; keep the response contract."""
    def set_response_contract(self, response: PayloadContract) -> None:
        """Replace the response contract while unbound; keep the request contract."""
    def request(self, payload: Mapping[str, Value], *, timeout_s: float | None = None) -> Payload:
        """Sends `payload` and returns the reply, waiting up to `timeout_s` seconds when given. Raises
        PortNotBoundError while unbound, ValueError for a time-out that is not positive and
        PayloadValidationError for a request or reply that breaks its contract.
        """
    @property
    def _request(self) -> PayloadContract: ...
    @property
    def _response(self) -> PayloadContract: ...

class RequestServerPort(Port, metaclass=_PybindType):
    """A request server: answers each request with the reply of a handler."""
    def __init__(
        self,
        name: str,
        request: PayloadContract,
        response: PayloadContract,
        *,
        handler: RequestHandler,
        dispatcher: RequestDispatcher,
        request_transport: TransportMode = TransportMode.AUTO,
        response_transport: TransportMode = TransportMode.AUTO,
    ) -> None:
        """A server called `name` whose `dispatcher` runs `handler` for each request that meets `request`; the
        reply must meet `response`.
        """
    def set_request_contract(self, request: PayloadContract) -> None:
        """Replace the request contract while unbound; keep the response contract."""
    def set_response_contract(self, response: PayloadContract) -> None:
        """Replace the response contract while unbound; keep the request contract."""
    @property
    def _accept(self) -> Callable[[Payload], Payload]: ...
    @property
    def _request(self) -> PayloadContract: ...
    @property
    def _response(self) -> PayloadContract: ...

def _validate_produced_payload(contract: PayloadContract, payload: Payload) -> None: ...
def _validate_consumed_payload(contract: PayloadContract, payload: Payload) -> None: ...
def _validate_declared_payload(contract: PayloadContract, payload: Payload) -> None: ...
def _matches_kind(kind: ValueKind, value: Any) -> bool: ...

class _LatestReceived(metaclass=_PybindType):
    # Made by the engine only: pybind11 refuses any construction from Python.
    def __init__(self, *args: Never, **kwargs: Never) -> None: ...
