"""Periodic execution helpers for Node-owned work."""
from vorn_node._vorn import _PybindType
from collections.abc import Callable

class PeriodicExecutionStopTimeoutError(RuntimeError):
    """Raised when a periodic execution thread does not stop within its timeout."""

class PeriodicExecution(metaclass=_PybindType):
    """Run one Node-owned step at a fixed period on a dedicated thread."""
    def __init__(
        self,
        *,
        name: str,
        period_ns: int,
        step: Callable[[], None],
        fault_reporter: Callable[[str, str], None],
    ) -> None:
        """Runs `step` every `period_ns` nanoseconds on a thread called `name` once started; a step that raises
        is reported to `fault_reporter` with a fault code and message. Raises ValueError for a period that is
        not positive.
        """
    @property
    def is_running(self) -> bool: ...
    def start(self) -> None:
        """Starts the thread that runs the step."""
    def stop(self, *, timeout_ns: int) -> None:
        """Stops the thread, waiting up to `timeout_ns` nanoseconds for a running step to end. Raises
        PeriodicExecutionStopTimeoutError when it does not end in time.
        """

def _skip_missed_starts(next_start_ns: int, completed_at_ns: int, period_ns: int) -> int: ...
