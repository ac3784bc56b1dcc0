"""The contract unit's enumerations and pydantic models; their rules are the engine's."""

import enum as _enum
import sys as _sys
from collections.abc import Mapping as _Mapping
from typing import Optional as _Optional

import pydantic as _pydantic

from vorn_node._types import exported_by as _exported_by

_public = _exported_by("vorn_node.contract")
# The extension's part of this unit, with the engine's rules; loaded before any model is made.
_ENGINE = "vorn_node._vorn.contract"


@_public
class CommunicationPattern(str, _enum.Enum):
    """How a port exchanges messages: a stream, or a request answered by one reply."""

    STREAM = "stream"
    REQUEST_REPLY = "request_reply"


@_public
class TransportMode(str, _enum.Enum):
    """Transfer mode of a port's messages; AUTO leaves the choice to the Orchestrator."""

    AUTO = "auto"
    ZENOH_NETWORK = "zenoh_network"
    ZENOH_SHARED_MEMORY = "zenoh_shared_memory"


@_public
class PortDirection(str, _enum.Enum):
    """The role of a port."""

    INPUT = "input"
    OUTPUT = "output"
    REQUEST_CLIENT = "request_client"
    REQUEST_SERVER = "request_server"


@_public
class ValueKind(str, _enum.Enum):
    """The kind of value a payload field holds."""

    SCALAR = "scalar"
    BOOL = "bool"
    STRING = "string"
    TENSOR = "tensor"
    IMAGE = "image"
    AUDIO = "audio"


@_public
class FieldContract(_pydantic.BaseModel):
    """Contract of one payload field: its kind, whether it is required, and for tensors dtype and shape."""

    model_config = _pydantic.ConfigDict(frozen=True)

    kind: ValueKind
    required: bool = True
    dtype: _Optional[str] = None
    shape: _Optional[tuple[_Optional[int], ...]] = None

    @_pydantic.model_validator(mode="after")
    def validate_tensor_fields(self) -> "FieldContract":
        """Check the dtype and shape rules of the field. Raises ValueError when one is broken."""
        _sys.modules[_ENGINE]._check_field(self)
        return self


@_public
class PayloadContract(_pydantic.BaseModel):
    """Contract of a payload: the declared fields by name, in the order given, as a read-only map."""

    model_config = _pydantic.ConfigDict(frozen=True)

    fields: dict[str, FieldContract] = _pydantic.Field(default_factory=dict)

    @_pydantic.model_validator(mode="after")
    def validate_and_freeze_fields(self) -> "PayloadContract":
        """Check the field names and make the field map read-only. Raises ValueError for a bad name."""
        _sys.modules[_ENGINE]._freeze_payload(self)
        return self

    @_pydantic.field_serializer("fields")
    def serialize_fields(self, fields: _Mapping[str, FieldContract]) -> dict[str, FieldContract]:
        """Dump the read-only field map as a plain dict."""
        return dict(fields)

    def is_subset_of(self, provided: "PayloadContract") -> bool:
        """Whether every payload that satisfies `provided` also satisfies this contract."""
        subset: bool = _sys.modules[_ENGINE]._is_subset(self, provided)
        return subset


@_public
class PortContract(_pydantic.BaseModel):
    """Transport-independent contract of one port."""

    model_config = _pydantic.ConfigDict(frozen=True)

    pattern: CommunicationPattern
    direction: PortDirection
    payload: _Optional[PayloadContract] = None
    request: _Optional[PayloadContract] = None
    response: _Optional[PayloadContract] = None
    transport: TransportMode = TransportMode.AUTO
    response_transport: TransportMode = TransportMode.AUTO
    supported_transports: tuple[TransportMode, ...] = (
        TransportMode.ZENOH_NETWORK,
        TransportMode.ZENOH_SHARED_MEMORY,
    )

    @_pydantic.model_validator(mode="after")
    def validate_pattern(self) -> "PortContract":
        """Check that the payloads given match the pattern and direction. Raises ValueError otherwise."""
        _sys.modules[_ENGINE]._check_port(self)
        return self


@_public
def _direct_construction(*models: type[_pydantic.BaseModel]) -> bool:
    # model_construct fills these slots; when a release lays instances out otherwise, use it instead.
    slots = ("__pydantic_fields_set__", "__pydantic_extra__", "__pydantic_private__")
    return all(
        all(hasattr(model, name) for name in slots)
        and getattr(model, "__pydantic_post_init__", None) is None
        and not model.__private_attributes__
        and model.__new__ is object.__new__
        for model in models
    )
