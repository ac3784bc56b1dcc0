"""The transport unit's overflow policy."""

import enum as _enum

from vorn_node._types import exported_by as _exported_by


@_exported_by("vorn_node.transport")
class OverflowPolicy(str, _enum.Enum):
    """What a stream input does when a message arrives at a full buffer."""

    DROP_OLDEST = "drop_oldest"
