"""In-memory bindings for Node unit tests and transport-independent prototypes."""

from vorn_node._vorn.testing import (
    InMemoryStream as InMemoryStream,
    InMemoryPolledInputBinding as InMemoryPolledInputBinding,
    InMemoryCallbackInputBinding as InMemoryCallbackInputBinding,
    InMemoryStreamOutputBinding as InMemoryStreamOutputBinding,
    InMemoryRequest as InMemoryRequest,
    InMemoryRequestClientBinding as InMemoryRequestClientBinding,
    InMemoryRequestServerBinding as InMemoryRequestServerBinding,
    _append_with_policy as _append_with_policy,
)
