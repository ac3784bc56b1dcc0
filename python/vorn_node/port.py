"""Public transport-independent Port API."""

from vorn_node._vorn.port import (
    PortError as PortError,
    PortNotBoundError as PortNotBoundError,
    PayloadValidationError as PayloadValidationError,
    Port as Port,
    _LatestReceived as _LatestReceived,
    _StreamInputPort as _StreamInputPort,
    PolledInputPort as PolledInputPort,
    CallbackInputPort as CallbackInputPort,
    StreamOutputPort as StreamOutputPort,
    RequestClientPort as RequestClientPort,
    RequestServerPort as RequestServerPort,
    InputCallback as InputCallback,
    CallbackDispatcher as CallbackDispatcher,
    RequestHandler as RequestHandler,
    RequestDispatcher as RequestDispatcher,
    _validate_produced_payload as _validate_produced_payload,
    _validate_consumed_payload as _validate_consumed_payload,
    _validate_declared_payload as _validate_declared_payload,
    _matches_kind as _matches_kind,
)
