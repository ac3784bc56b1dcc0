"""Public transport-independent Port API."""

import collections.abc as _abc
import typing as _typing

from vorn_node.message import Payload as _Payload
from vorn_node.message import Value as _Value
from vorn_node.message import ReceivedMessage as _ReceivedMessage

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

