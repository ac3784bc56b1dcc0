"""Cooperative Control Plane operation queue processed by an application thread."""
from vorn_node._vorn import _PybindType

from collections.abc import Callable

class ControlQueueClosedError(RuntimeError):
    """Raised when a Control operation meets a closed Node Control queue."""

class CooperativeControlQueue(metaclass=_PybindType):
    """Moves Control Plane operations onto the thread calling process_next()."""

    def __init__(self) -> None:
        """Creates an empty, open queue."""
    def submit(self, operation: Callable[[], object]) -> None:
        """Queues `operation` and waits until process_next() has run it, raising what it raised. Raises
        ControlQueueClosedError once the queue is closed.
        """
    def process_next(self, *, timeout_s: float = 0.0) -> bool:
        """Runs the next queued operation on the calling thread, waiting up to `timeout_s` seconds for one; True
        when one ran.
        """
    def close(self) -> None:
        """Closes the queue: waiting and later submissions raise ControlQueueClosedError."""
    @property
    def _closed(self) -> bool: ...
    @property
    def _pending_count(self) -> int: ...

def _validate_timeout(timeout_s: float) -> None: ...
