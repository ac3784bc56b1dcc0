"""Explicit process host for one Zenoh-backed Node."""

import dataclasses as _dataclasses

from vorn_node._vorn.host import _LOGGER as _LOGGER
from vorn_node._vorn.host import _REGISTRATION_ATTEMPT_TIMEOUT_S as _REGISTRATION_ATTEMPT_TIMEOUT_S
from vorn_node._vorn.host import _REGISTRATION_MONITOR_PERIOD_S as _REGISTRATION_MONITOR_PERIOD_S
from vorn_node._vorn.host import _REGISTRATION_RETRY_DELAY_S as _REGISTRATION_RETRY_DELAY_S
from vorn_node._vorn.host import _connect_config as _connect_config
from vorn_node._vorn.host import _NodeHost as _NodeHost
from vorn_node._vorn.host import _validate_config as _validate_config
from vorn_node._vorn.host import _validate_positive_integer as _validate_positive_integer


# A frozen, keyword-only dataclass: value equality, hashing, repr and refusal of assignment come
# from the host library; the checks are the engine's.
@_dataclasses.dataclass(frozen=True, kw_only=True)
class NodeConnectionConfig:
    """Settings that connect one Node process to one Vorn instance."""

    vorn_endpoint: str
    status_period_ms: int = 250
    control_request_capacity: int = 16
    data_request_capacity: int = 16
    # Further Zenoh settings of the Node's session, as a JSON5 file or text (at most one of them).
    # Where they give the mode, the connect endpoints or gossip, theirs are kept; the kit's values
    # fill in what they leave out, and multicast scouting and the shared-memory transport
    # optimisation stay off whatever they say.
    zenoh_config_file: str | None = None
    zenoh_config: str | None = None

    def __post_init__(self) -> None:
        _validate_config(
            self.vorn_endpoint,
            self.status_period_ms,
            self.control_request_capacity,
            self.data_request_capacity,
            self.zenoh_config_file,
            self.zenoh_config,
        )
