"""Transport-independent lifecycle runtime for one Node."""

from collections.abc import Callable as _Callable
from collections.abc import Iterable as _Iterable
from collections.abc import Mapping as _Mapping
from collections.abc import Sequence as _Sequence
from typing import TYPE_CHECKING as _TYPE_CHECKING
from typing import Any as _Any
from typing import Generic as _Generic

from vorn_node._vorn.runtime import _RuntimeEngine as _RuntimeEngine
from vorn_node.contract import PortContract as _PortContract
from vorn_node.contract import PortDirection as _PortDirection
from vorn_node.lifecycle import Fault as _Fault
from vorn_node.lifecycle import LifecycleState as _LifecycleState
from vorn_node.lifecycle import NodeStatus as _NodeStatus
from vorn_node.node import ConfigT as _ConfigT
from vorn_node.node import Node as _Node
from vorn_node.node import NodeDescription as _NodeDescription
from vorn_node.transport import PortBinding as _PortBinding

if _TYPE_CHECKING:
    from vorn_node._vorn.node import _EngineLock

_CONSUMER_DIRECTIONS: frozenset[_PortDirection] = frozenset({_PortDirection.INPUT, _PortDirection.REQUEST_CLIENT})


class NodeRuntime(_Generic[_ConfigT]):
    """Transport-independent lifecycle runtime for one Node."""

    node: _Node[_ConfigT]

    def __init__(self, node: _Node[_ConfigT]) -> None:
        self.node = node
        self._vorn_engine = _RuntimeEngine(node)
        # The Node keeps its runtime reachable for its whole life.
        node._fault_reporter = self.report_fault

    @property
    def _state(self) -> _LifecycleState:
        return self._vorn_engine.state

    @property
    def _status_sequence(self) -> int:
        return self._vorn_engine.status_sequence

    @property
    def _fault(self) -> _Fault | None:
        return self._vorn_engine.fault

    @property
    def _operation_lock(self) -> "_EngineLock":
        return self._vorn_engine.operation_lock

    @property
    def _status_lock(self) -> "_EngineLock":
        return self._vorn_engine.status_lock

    @property
    def _configured_contracts(self) -> dict[str, _PortContract] | None:
        return self._vorn_engine.configured_contracts

    @property
    def status(self) -> _NodeStatus:
        return self._vorn_engine.status

    def start(self, bindings: _Mapping[str, _PortBinding]) -> None:
        """Bind and start a successfully configured Node."""
        self._vorn_engine.start(bindings)

    def describe(self) -> _NodeDescription:
        """Read one complete description without observing a partial Configure."""
        return self._vorn_engine.describe()

    def configure(self, raw_config: _Mapping[str, _Any]) -> _NodeDescription:
        """Apply Config and finalize payload contracts before graph validation."""
        return self._vorn_engine.configure(raw_config)

    def _start_with(self, binding_factory: _Callable[[], _Mapping[str, _PortBinding]]) -> None:
        """Create transport bindings only after checking the configured contracts."""
        self._vorn_engine.start_with(binding_factory)

    def stop(self) -> None:
        """Take an active or configured Node back to IDLE.

        Raises InvalidLifecycleTransitionError in any other state.
        """
        self._vorn_engine.stop()

    def reset_fault(self) -> None:
        """Take a faulted Node back to IDLE, running its reset-fault callback.

        Raises InvalidLifecycleTransitionError in any other state.
        """
        self._vorn_engine.reset_fault()

    def shutdown(self) -> None:
        """Stop if active, reset if faulted, run the shutdown callback, then FINALIZED.

        Does nothing once the Node is finalized.
        """
        self._vorn_engine.shutdown()

    def report_fault(self, code: str, message: str) -> None:
        """Publish an application or Node infrastructure failure as FAULT."""
        self._vorn_engine.report_fault(code, message)

    def _start(self, binding_factory: _Callable[[], _Mapping[str, _PortBinding]]) -> None:
        self._vorn_engine.start_with(binding_factory)

    def _validate_config(self, raw_config: _Mapping[str, _Any]) -> _ConfigT:
        config: _ConfigT = self._vorn_engine.validate_config(raw_config)
        return config

    def _stop(self) -> None:
        self._vorn_engine.stop_locked()

    def _reset_fault(self) -> None:
        self._vorn_engine.reset_fault_locked()

    def _unbind_all_or_fault(self, operation: str) -> None:
        self._vorn_engine.unbind_all_or_fault(operation)

    def _unbind_all(self) -> None:
        self._vorn_engine.unbind_all()

    def _bind_ports(self, bindings: _Mapping[str, _PortBinding]) -> None:
        self._vorn_engine.bind_ports(bindings)

    def _close_bindings(self, bindings: _Iterable[_PortBinding]) -> _Sequence[Exception]:
        return self._vorn_engine.close_bindings(bindings)

    def _require_state(self, operation: str, *states: _LifecycleState) -> None:
        self._vorn_engine.require_state(operation, states)

    def _lifecycle_state(self) -> _LifecycleState:
        return self._vorn_engine.state

    def _set_state(self, state: _LifecycleState) -> None:
        self._vorn_engine.set_state(state)

    def _complete_transition(self, state: _LifecycleState) -> _Fault | None:
        return self._vorn_engine.complete_transition(state)

    def _set_fault(self, code: str, message: str) -> None:
        self._vorn_engine.set_fault(code, message)
