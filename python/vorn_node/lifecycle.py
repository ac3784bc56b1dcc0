"""Lifecycle types shared by Node implementations and the Node Runtime."""

import dataclasses as _dataclasses
import enum as _enum
import typing as _typing
from collections.abc import Callable as _Callable

from vorn_node._vorn import lifecycle as _native
from vorn_node._vorn.lifecycle import InvalidLifecycleTransitionError as InvalidLifecycleTransitionError
from vorn_node._vorn.lifecycle import NodeConfigurationError as NodeConfigurationError
from vorn_node._vorn.lifecycle import NodeOperationError as NodeOperationError
from vorn_node._vorn.lifecycle import NodeRuntimeError as NodeRuntimeError
from vorn_node._vorn.lifecycle import _raise_engine_error as _raise_engine_error
from vorn_node._vorn.lifecycle import _transition_text as _transition_text


class LifecycleState(str, _enum.Enum):
    """Lifecycle state of a Node."""

    IDLE = "idle"
    CONFIGURED = "configured"
    ACTIVE = "active"
    FAULT = "fault"
    FINALIZED = "finalized"


@_dataclasses.dataclass(frozen=True, slots=True)
class Fault:
    """One fault of a Node: a lower-snake-case code and a human-readable message."""

    code: str
    message: str


@_dataclasses.dataclass(frozen=True, slots=True)
class NodeStatus:
    """Status of a Node at one moment, as it publishes and registers it."""

    lifecycle: LifecycleState
    status_sequence: int
    fault: "Fault | None" = None
    metrics: "dict[str, int | float]" = _dataclasses.field(default_factory=dict)


def _install_transition_error(cls: type[Exception], message: _Callable[[object, object], str]) -> None:
    def __init__(self: _typing.Any, operation: str, state: LifecycleState) -> None:
        super(cls, self).__init__(message(operation, state))
        self.operation = operation
        self.state = state

    # The default would rebuild the error from its text alone.
    def __reduce__(self: _typing.Any) -> tuple[type, tuple[object, object]]:
        return (type(self), (self.operation, self.state))

    setattr(cls, "__init__", __init__)
    setattr(cls, "__reduce__", __reduce__)


_install_transition_error(InvalidLifecycleTransitionError, _transition_text)
_native._finish(globals())
