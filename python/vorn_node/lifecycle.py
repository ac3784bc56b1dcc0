"""Lifecycle types shared by Node implementations and the Node Runtime."""

from vorn_node._vorn.lifecycle import (
    NodeRuntimeError as NodeRuntimeError,
    InvalidLifecycleTransitionError as InvalidLifecycleTransitionError,
    NodeConfigurationError as NodeConfigurationError,
    NodeOperationError as NodeOperationError,
    LifecycleState as LifecycleState,
    Fault as Fault,
    NodeStatus as NodeStatus,
    _roundtrip as _roundtrip,
    _raise_engine_error as _raise_engine_error,
)
