from vorn_node._vorn import _PybindType
from collections.abc import Callable

class PeriodicExecutionStopTimeoutError(RuntimeError): ...

class PeriodicExecution(metaclass=_PybindType):
    def __init__(
        self,
        *,
        name: str,
        period_ns: int,
        step: Callable[[], None],
        fault_reporter: Callable[[str, str], None],
    ) -> None: ...
    @property
    def is_running(self) -> bool: ...
    def start(self) -> None: ...
    def stop(self, *, timeout_ns: int) -> None: ...

def _skip_missed_starts(next_start_ns: int, completed_at_ns: int, period_ns: int) -> int: ...
