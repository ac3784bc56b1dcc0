"""Control-only SHM probe for Zenoh peers."""
from typing import Self
from vorn_node._vorn import _PybindType
import zenoh

from vorn_node._vorn.zenoh import _Session

from vorn_node.control import SharedMemoryAvailability

class ZenohSharedMemoryProbe(metaclass=_PybindType):
    """Control-only shared-memory probe: answers peers' probes and asks whether shared memory reaches a peer."""
    def __enter__(self) -> Self:
        """Return this object; leaving the block closes it."""
    def __exit__(self, *args: object) -> None:
        """Close this object; an exception in the block goes on."""
    def __init__(self, session: _Session, node_key_prefix: str) -> None:
        """Serves the probe endpoint under `node_key_prefix` once started."""
    def start(self) -> None:
        """Declares the probe endpoint."""
    def close(self) -> None:
        """Undeclares the probe endpoint; a second close does nothing."""
    def check(self, peer_key_prefix: str, pool_size_bytes: int, timeout_s: float) -> SharedMemoryAvailability:
        """Probes the Node under `peer_key_prefix` with a pool of `pool_size_bytes` within `timeout_s` seconds
        and reports whether shared memory reaches it, and why not.
        """
    def _pool(self, size: int) -> object: ...
