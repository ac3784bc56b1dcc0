"""In-memory bindings for Node unit tests and transport-independent prototypes."""

from collections import deque as _deque

from vorn_node._vorn import _document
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


_document(
    InMemoryStream,
    "One stream connection between the ports of Nodes in one process.",
    {
        "__init__": ("(self) -> None", "A stream with no bindings yet."),
        "output_binding": ("(self) -> InMemoryStreamOutputBinding", None),
        "polled_input_binding": ("(self) -> InMemoryPolledInputBinding", None),
        "callback_input_binding": ("(self) -> InMemoryCallbackInputBinding", None),
    },
)
_document(
    InMemoryPolledInputBinding,
    "Polled stream input over an in-memory stream, with a drop-oldest buffer.",
    {
        "__init__": (
            "(self, stream: InMemoryStream) -> None",
            "An input binding on `stream`; it receives once started.",
        ),
        "try_receive": (
            "(self) -> Message | None",
            "Takes the oldest buffered message, or None when there is none.",
        ),
    },
)
_document(
    InMemoryCallbackInputBinding,
    "Callback stream input over an in-memory stream: a drop-oldest buffer and one delivery thread.",
    {
        "__init__": (
            "(self, stream: InMemoryStream) -> None",
            "An input binding on `stream`; it receives once started.",
        ),
        "start": (
            "(self, receiver: MessageReceiver, policy: ReceiveBufferPolicy) -> None",
            "Starts the delivery thread, which hands each buffered message to `receiver`.",
        ),
    },
)
_document(
    InMemoryStreamOutputBinding,
    "Stream output into an in-memory stream, on the publishing thread.",
    {
        "__init__": ("(self, stream: InMemoryStream) -> None", "An output binding into `stream`."),
        "publish": ("(self, message: Message) -> None", "Hands `message` to every started input of the stream."),
    },
)
_document(
    InMemoryRequest,
    "One request channel between the ports of Nodes in one process.",
    {
        "__init__": ("(self) -> None", "A channel with no bindings yet."),
        "client_binding": ("(self) -> InMemoryRequestClientBinding", None),
        "server_binding": ("(self) -> InMemoryRequestServerBinding", None),
    },
)
_document(
    InMemoryRequestClientBinding,
    "Request client over an in-memory channel: each request runs on its own worker thread.",
    {
        "__init__": ("(self, request: InMemoryRequest) -> None", "A client binding on the channel `request`."),
        "request": (
            "(self, payload: Mapping[str, Value], timeout_s: float | None = None) -> Payload",
            "Sends `payload` to the channel's started server and returns its reply, waiting up to `timeout_s`"
            " seconds when given.",
        ),
    },
)
_document(
    InMemoryRequestServerBinding,
    "Request server over an in-memory channel.",
    {
        "__init__": ("(self, request: InMemoryRequest) -> None", "A server binding on the channel `request`."),
        "start": (
            "(self, receiver: RequestReceiver) -> None",
            "Registers on the channel; `receiver` answers each request.",
        ),
    },
)
