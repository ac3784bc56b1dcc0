from collections.abc import Callable
from typing import TypeAlias

ExecutionStep: TypeAlias = Callable[[], None]
FaultReporter: TypeAlias = Callable[[str, str], None]

class PeriodicExecutionStopTimeoutError(RuntimeError): ...

class PeriodicExecution:
    def __init__(
        self,
        *,
        name: str,
        period_ns: int,
        step: ExecutionStep,
        fault_reporter: FaultReporter,
    ) -> None: ...
    @property
    def is_running(self) -> bool: ...
    def start(self) -> None: ...
    def stop(self, *, timeout_ns: int) -> None: ...

def _skip_missed_starts(next_start_ns: int, completed_at_ns: int, period_ns: int) -> int: ...
