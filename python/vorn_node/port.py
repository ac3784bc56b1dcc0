"""Public transport-independent Port API."""

import collections.abc as _abc
import typing as _typing

from vorn_node.message import Payload as _Payload
from vorn_node.message import Value as _Value
from vorn_node.message import ReceivedMessage as _ReceivedMessage

from vorn_node._vorn import _document
from vorn_node._vorn.port import (
    PortError as PortError,
    PortNotBoundError as PortNotBoundError,
    PayloadValidationError as PayloadValidationError,
    _validate_produced_payload as _validate_produced_payload,
    _validate_consumed_payload as _validate_consumed_payload,
    _validate_declared_payload as _validate_declared_payload,
    _matches_kind as _matches_kind,
    Port as Port,
    _LatestReceived as _LatestReceived,
    _StreamInputPort as _StreamInputPort,
    PolledInputPort as PolledInputPort,
    CallbackInputPort as CallbackInputPort,
    StreamOutputPort as StreamOutputPort,
    RequestClientPort as RequestClientPort,
    RequestServerPort as RequestServerPort,
)

InputCallback: _typing.TypeAlias = _abc.Callable[[_ReceivedMessage], None]
CallbackDispatcher: _typing.TypeAlias = _abc.Callable[[InputCallback, _ReceivedMessage], None]
RequestHandler: _typing.TypeAlias = _abc.Callable[[_Payload], _abc.Mapping[str, _Value]]
RequestDispatcher: _typing.TypeAlias = _abc.Callable[[RequestHandler, _Payload], _Payload]

_CONTRACT_SETTER = "(self, payload_contract: PayloadContract) -> None"
_PAIR_SETTERS: dict[str, tuple[str, str | None]] = {
    "set_request_contract": ("(self, request: PayloadContract) -> None", None),
    "set_response_contract": ("(self, response: PayloadContract) -> None", None),
}
_document(
    Port,
    "A named port of a Node with its contract; a binding carries its messages.",
    {
        "__init__": ("(self, name: str, contract: PortContract) -> None", "A port called `name` with `contract`."),
        "bind": (
            "(self, binding: PortBinding) -> None",
            "Binds the port to `binding` and starts it. Raises PortError while already bound and TypeError"
            " for a binding of another kind.",
        ),
        "unbind": (
            "(self) -> None",
            "Forgets the binding, waits for calls in flight, then closes it. Does nothing while unbound.",
        ),
    },
)
_document(
    _StreamInputPort,
    "A stream input port: its receive queue's capacity and overflow policy, and what it dropped.",
    {"set_payload_contract": (_CONTRACT_SETTER, None)},
)
_document(
    PolledInputPort,
    "A stream input that the Node polls: received messages queue until taken.",
    {
        "__init__": (
            "(self, name: str, payload_contract: PayloadContract, *, capacity: int, overflow: OverflowPolicy,"
            " transport: TransportMode = TransportMode.AUTO) -> None",
            "An input called `name` queueing at most `capacity` messages; `overflow` says which one goes"
            " when the queue is full.",
        ),
        "set_payload_contract": (_CONTRACT_SETTER, None),
        "latest": (
            "(self) -> ReceivedMessage | None",
            "The last message a poll returned, or None; kept across unbind and bind.",
        ),
        "poll_next": (
            "(self) -> ReceivedMessage | None",
            "Remove and return the oldest queued message without blocking; None when none is queued. Raises"
            " PortNotBoundError while unbound and PayloadValidationError for a message that breaks the"
            " contract.",
        ),
        "poll_latest": (
            "(self) -> ReceivedMessage | None",
            "Drain queued messages and return the most recently observed message. Raises PortNotBoundError"
            " while unbound.",
        ),
    },
)
_document(
    CallbackInputPort,
    "A stream input that hands each received message to a callback.",
    {
        "__init__": (
            "(self, name: str, payload_contract: PayloadContract, *, capacity: int, overflow: OverflowPolicy,"
            " transport: TransportMode = TransportMode.AUTO, callback: InputCallback,"
            " dispatcher: CallbackDispatcher) -> None",
            "An input called `name` whose messages `dispatcher` hands to `callback`, at most `capacity`"
            " waiting; `overflow` says which one goes when they are too many.",
        ),
    },
)
_document(
    StreamOutputPort,
    "A stream output: each published message gets the port's next sequence number.",
    {
        "__init__": (
            "(self, name: str, payload_contract: PayloadContract, *,"
            " transport: TransportMode = TransportMode.AUTO) -> None",
            "An output called `name` whose payloads must meet `payload_contract`.",
        ),
        "set_payload_contract": (_CONTRACT_SETTER, None),
        "publish": (
            "(self, *, timestamp_ns: int, payload: Mapping[str, Value]) -> Message",
            "Publishes `payload` stamped `timestamp_ns` and returns the message handed to the binding. Raises"
            " PortNotBoundError while unbound and PayloadValidationError for a payload that breaks the"
            " contract.",
        ),
    },
)
_document(
    RequestClientPort,
    "A request client: sends one request payload and returns the reply.",
    {
        "__init__": (
            "(self, name: str, request: PayloadContract, response: PayloadContract, *,"
            " request_transport: TransportMode = TransportMode.AUTO,"
            " response_transport: TransportMode = TransportMode.AUTO) -> None",
            "A client called `name` whose requests meet `request` and whose replies meet `response`.",
        ),
        **_PAIR_SETTERS,
        "request": (
            "(self, payload: Mapping[str, Value], *, timeout_s: float | None = None) -> Payload",
            "Sends `payload` and returns the reply, waiting up to `timeout_s` seconds when given. Raises"
            " PortNotBoundError while unbound, ValueError for a time-out that is not positive and"
            " PayloadValidationError for a request or reply that breaks its contract.",
        ),
    },
)
_document(
    RequestServerPort,
    "A request server: answers each request with the reply of a handler.",
    {
        "__init__": (
            "(self, name: str, request: PayloadContract, response: PayloadContract, *, handler: RequestHandler,"
            " dispatcher: RequestDispatcher, request_transport: TransportMode = TransportMode.AUTO,"
            " response_transport: TransportMode = TransportMode.AUTO) -> None",
            "A server called `name` whose `dispatcher` runs `handler` for each request that meets `request`;"
            " the reply must meet `response`.",
        ),
        **_PAIR_SETTERS,
    },
)
