"""The control unit's records: what a Node registers, what the Orchestrator answers and chooses."""

import dataclasses as _dataclasses
import sys as _sys

from vorn_node._types import exported_by as _exported_by
from vorn_node._types.contract import TransportMode as _TransportMode
from vorn_node._types.lifecycle import NodeStatus as _NodeStatus

_public = _exported_by("vorn_node.control")
# The extension's part of this unit, with the engine's rules; loaded before any record is made.
_ENGINE = "vorn_node._vorn.control"


@_public
@_dataclasses.dataclass(frozen=True, slots=True)
class NodeRegistration:
    """A Node's registration as the Orchestrator receives it."""

    node_id: str
    protocol_version: int
    node_key_prefix: str
    status: _NodeStatus


@_public
@_dataclasses.dataclass(frozen=True, slots=True)
class RegistrationRejection:
    """Why the Orchestrator refuses a registration."""

    code: str
    message: str


@_public
@_dataclasses.dataclass(frozen=True, slots=True)
class SharedMemoryAvailability:
    """Outcome of one shared-memory check towards a peer."""

    available: bool
    reason: str


@_public
@_dataclasses.dataclass(frozen=True, slots=True)
class PortBindingSpec:
    """One port's binding as the Orchestrator chose it."""

    transport: _TransportMode
    endpoint: str
    response_transport: "_TransportMode | None" = None
    shared_memory_pool_size_bytes: "int | None" = None
    selection_reason: str = ""
    response_selection_reason: str = ""

    def __post_init__(self) -> None:
        _sys.modules[_ENGINE]._check_binding_spec(self)
