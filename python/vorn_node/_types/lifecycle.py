"""The lifecycle unit's state enumeration and records."""

import dataclasses as _dataclasses
import enum as _enum

from vorn_node._types import exported_by as _exported_by

_public = _exported_by("vorn_node.lifecycle")


@_public
class LifecycleState(str, _enum.Enum):
    """Lifecycle state of a Node."""

    IDLE = "idle"
    CONFIGURED = "configured"
    ACTIVE = "active"
    FAULT = "fault"
    FINALIZED = "finalized"


@_public
@_dataclasses.dataclass(frozen=True, slots=True)
class Fault:
    """One fault of a Node: a lower-snake-case code and a human-readable message."""

    code: str
    message: str


@_public
@_dataclasses.dataclass(frozen=True, slots=True)
class NodeStatus:
    """Status of a Node at one moment, as it publishes and registers it."""

    lifecycle: LifecycleState
    status_sequence: int
    fault: "Fault | None" = None
    metrics: "dict[str, int | float]" = _dataclasses.field(default_factory=dict)
