"""Lifecycle types shared by Node implementations and the Node Runtime."""

import enum
from dataclasses import dataclass, field

class LifecycleState(str, enum.Enum):
    IDLE = "idle"
    CONFIGURED = "configured"
    ACTIVE = "active"
    FAULT = "fault"
    FINALIZED = "finalized"

@dataclass(frozen=True, slots=True)
class Fault:
    code: str
    message: str

@dataclass(frozen=True, slots=True)
class NodeStatus:
    lifecycle: LifecycleState
    status_sequence: int
    fault: Fault | None = None
    metrics: dict[str, int | float] = field(default_factory=dict)

class NodeRuntimeError(RuntimeError): ...

class InvalidLifecycleTransitionError(NodeRuntimeError):
    operation: str
    state: LifecycleState
    def __init__(self, operation: str, state: LifecycleState) -> None: ...

class NodeConfigurationError(NodeRuntimeError): ...
class NodeOperationError(NodeRuntimeError): ...

def _roundtrip(record: Fault | NodeStatus) -> Fault | NodeStatus: ...
def _raise_engine_error(kind: str, text: str, state: object = None, cause: BaseException | None = None) -> None: ...
