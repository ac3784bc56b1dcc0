"""Periodic execution helpers for Node-owned work."""

from collections.abc import Callable as _Callable
from typing import TypeAlias as _TypeAlias

from vorn_node._vorn import _document
from vorn_node._vorn.execution import PeriodicExecution as PeriodicExecution
from vorn_node._vorn.execution import PeriodicExecutionStopTimeoutError as PeriodicExecutionStopTimeoutError
from vorn_node._vorn.execution import _skip_missed_starts as _skip_missed_starts

ExecutionStep: _TypeAlias = _Callable[[], None]
FaultReporter: _TypeAlias = _Callable[[str, str], None]

_document(
    PeriodicExecution,
    "Run one Node-owned step at a fixed period on a dedicated thread.",
    {
        "__init__": (
            "(self, *, name: str, period_ns: int, step: Callable[[], None],"
            " fault_reporter: Callable[[str, str], None]) -> None",
            "Runs `step` every `period_ns` nanoseconds on a thread called `name` once started; a step that"
            " raises is reported to `fault_reporter` with a fault code and message. Raises ValueError for a"
            " period that is not positive.",
        ),
        "start": ("(self) -> None", "Starts the thread that runs the step."),
        "stop": (
            "(self, *, timeout_ns: int) -> None",
            "Stops the thread, waiting up to `timeout_ns` nanoseconds for a running step to end. Raises"
            " PeriodicExecutionStopTimeoutError when it does not end in time.",
        ),
    },
)
