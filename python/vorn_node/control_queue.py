"""Cooperative Control Plane operation queue processed by an application thread."""

from vorn_node._vorn.control_queue import (
    ControlQueueClosedError as ControlQueueClosedError,
    CooperativeControlQueue as CooperativeControlQueue,
    _validate_timeout as _validate_timeout,
)

