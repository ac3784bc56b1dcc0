"""Lifecycle types shared by Node implementations and the Node Runtime."""

import typing as _typing
from collections.abc import Callable as _Callable

from vorn_node._types.lifecycle import Fault as Fault
from vorn_node._types.lifecycle import LifecycleState as LifecycleState
from vorn_node._types.lifecycle import NodeStatus as NodeStatus
from vorn_node._vorn.lifecycle import InvalidLifecycleTransitionError as InvalidLifecycleTransitionError
from vorn_node._vorn.lifecycle import NodeConfigurationError as NodeConfigurationError
from vorn_node._vorn.lifecycle import NodeOperationError as NodeOperationError
from vorn_node._vorn.lifecycle import NodeRuntimeError as NodeRuntimeError
from vorn_node._vorn.lifecycle import _raise_engine_error as _raise_engine_error
from vorn_node._vorn.lifecycle import _transition_text as _transition_text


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
