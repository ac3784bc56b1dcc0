"""Cooperative Control Plane operation queue processed by an application thread."""

from vorn_node._vorn import _document
from vorn_node._vorn.control_queue import (
    ControlQueueClosedError as ControlQueueClosedError,
    CooperativeControlQueue as CooperativeControlQueue,
    _validate_timeout as _validate_timeout,
)

_document(
    CooperativeControlQueue,
    "Moves Control Plane operations onto the thread calling process_next().",
    {
        "__init__": ("(self) -> None", "Creates an empty, open queue."),
        "submit": (
            "(self, operation: Callable[[], object]) -> None",
            "Queues `operation` and waits until process_next() has run it, raising what it raised. Raises"
            " ControlQueueClosedError once the queue is closed.",
        ),
        "process_next": (
            "(self, *, timeout_s: float = 0.0) -> bool",
            "Runs the next queued operation on the calling thread, waiting up to `timeout_s` seconds for one;"
            " True when one ran.",
        ),
        "close": ("(self) -> None", "Closes the queue: waiting and later submissions raise ControlQueueClosedError."),
    },
)
