"""Control-only SHM probe for Zenoh peers."""

from vorn_node._vorn import _document
from vorn_node._vorn.zenoh_probe import (
    ZenohSharedMemoryProbe as ZenohSharedMemoryProbe,
)

_document(
    ZenohSharedMemoryProbe,
    "Control-only shared-memory probe: answers peers' probes and asks whether shared memory reaches a peer.",
    {
        "__init__": (
            "(self, session: zenoh.Session, node_key_prefix: str) -> None",
            "Serves the probe endpoint under `node_key_prefix` once started.",
        ),
        "start": ("(self) -> None", "Declares the probe endpoint."),
        "close": ("(self) -> None", "Undeclares the probe endpoint; a second close does nothing."),
        "check": (
            "(self, peer_key_prefix: str, pool_size_bytes: int, timeout_s: float) -> SharedMemoryAvailability",
            "Probes the Node under `peer_key_prefix` with a pool of `pool_size_bytes` within `timeout_s`"
            " seconds and reports whether shared memory reaches it, and why not.",
        ),
    },
)
