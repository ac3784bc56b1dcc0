from dataclasses import dataclass
from typing import Any

import zenoh

@dataclass(frozen=True, kw_only=True)
class NodeConnectionConfig:
    vorn_endpoint: str
    status_period_ms: int = 250
    control_request_capacity: int = 16
    data_request_capacity: int = 16

def _validate_positive_integer(name: str, value: Any) -> None: ...
def _connect_config(endpoint: str) -> zenoh.Config: ...
