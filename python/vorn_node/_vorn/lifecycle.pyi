"""Lifecycle types shared by Node implementations and the Node Runtime."""
from vorn_node.lifecycle import Fault, LifecycleState, NodeStatus

class NodeRuntimeError(RuntimeError):
    """Base error raised by the transport-independent Node Runtime."""

class InvalidLifecycleTransitionError(NodeRuntimeError):
    """An operation was asked for in a lifecycle state that does not allow it."""
    operation: str
    state: LifecycleState
    def __init__(self, operation: str, state: LifecycleState) -> None: ...

class NodeConfigurationError(NodeRuntimeError):
    """The requested config or port bindings are invalid."""
class NodeOperationError(NodeRuntimeError):
    """A lifecycle hook failed while the runtime was operating the node."""

def _transition_text(operation: object, state: object) -> str: ...
def _raise_engine_error(kind: str, text: str, state: object = None, cause: BaseException | None = None) -> None: ...
