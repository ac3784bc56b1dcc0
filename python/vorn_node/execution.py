"""Periodic execution helpers for Node-owned work."""

from collections.abc import Callable as _Callable
from typing import TypeAlias as _TypeAlias

from vorn_node._vorn.execution import PeriodicExecution as PeriodicExecution
from vorn_node._vorn.execution import PeriodicExecutionStopTimeoutError as PeriodicExecutionStopTimeoutError
from vorn_node._vorn.execution import _skip_missed_starts as _skip_missed_starts

ExecutionStep: _TypeAlias = _Callable[[], None]
FaultReporter: _TypeAlias = _Callable[[str, str], None]

