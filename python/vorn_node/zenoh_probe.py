"""Control-only SHM probe for Zenoh peers."""

from vorn_node._vorn.zenoh_probe import (
    ZenohSharedMemoryProbe as ZenohSharedMemoryProbe,
)

