"""In-memory bindings for Node unit tests and transport-independent prototypes."""

from collections import deque as _deque

from vorn_node._vorn.testing import (
    InMemoryStream as InMemoryStream,
    InMemoryPolledInputBinding as InMemoryPolledInputBinding,
    InMemoryCallbackInputBinding as InMemoryCallbackInputBinding,
    InMemoryStreamOutputBinding as InMemoryStreamOutputBinding,
    InMemoryRequest as InMemoryRequest,
    InMemoryRequestClientBinding as InMemoryRequestClientBinding,
    InMemoryRequestServerBinding as InMemoryRequestServerBinding,
)
from vorn_node.message import Message as _Message
from vorn_node.transport import ReceiveBufferPolicy as _ReceiveBufferPolicy


def _append_with_policy(buffer: _deque[_Message], message: _Message, policy: _ReceiveBufferPolicy) -> None:
    """Append one message, first dropping the oldest when the buffer is at capacity."""
    if len(buffer) >= policy.capacity:
        buffer.popleft()
    buffer.append(message)


