"""Transport-independent contracts of ports and payloads."""

import enum
from collections.abc import Mapping

import pydantic

class CommunicationPattern(str, enum.Enum):
    STREAM = "stream"
    REQUEST_REPLY = "request_reply"

class TransportMode(str, enum.Enum):
    AUTO = "auto"
    ZENOH_NETWORK = "zenoh_network"
    ZENOH_SHARED_MEMORY = "zenoh_shared_memory"

class PortDirection(str, enum.Enum):
    INPUT = "input"
    OUTPUT = "output"
    REQUEST_CLIENT = "request_client"
    REQUEST_SERVER = "request_server"

class ValueKind(str, enum.Enum):
    SCALAR = "scalar"
    BOOL = "bool"
    STRING = "string"
    TENSOR = "tensor"
    IMAGE = "image"
    AUDIO = "audio"

class FieldContract(pydantic.BaseModel):
    kind: ValueKind
    required: bool = True
    dtype: str | None = None
    shape: tuple[int | None, ...] | None = None
    def validate_tensor_fields(self) -> FieldContract: ...

class PayloadContract(pydantic.BaseModel):
    # Given as a dict; read back as a read-only mapping.
    fields: Mapping[str, FieldContract] = pydantic.Field(default_factory=dict)
    def validate_and_freeze_fields(self) -> PayloadContract: ...
    def serialize_fields(self, fields: Mapping[str, FieldContract]) -> dict[str, FieldContract]: ...
    def is_subset_of(self, provided: PayloadContract) -> bool: ...

class PortContract(pydantic.BaseModel):
    pattern: CommunicationPattern
    direction: PortDirection
    payload: PayloadContract | None = None
    request: PayloadContract | None = None
    response: PayloadContract | None = None
    transport: TransportMode = TransportMode.AUTO
    response_transport: TransportMode = TransportMode.AUTO
    supported_transports: tuple[TransportMode, ...] = (
        TransportMode.ZENOH_NETWORK,
        TransportMode.ZENOH_SHARED_MEMORY,
    )
    def validate_pattern(self) -> PortContract: ...

def stream_contract(
    direction: PortDirection,
    payload: PayloadContract,
    *,
    transport: TransportMode = TransportMode.AUTO,
) -> PortContract: ...
def request_contract(
    direction: PortDirection,
    request: PayloadContract,
    response: PayloadContract,
    *,
    request_transport: TransportMode = TransportMode.AUTO,
    response_transport: TransportMode = TransportMode.AUTO,
) -> PortContract: ...

def _roundtrip(contract: FieldContract | PayloadContract | PortContract, *, rebuild: bool = False) -> object: ...
