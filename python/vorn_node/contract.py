"""Transport-independent contracts of ports and payloads."""

from vorn_node._vorn.contract import (
    CommunicationPattern as CommunicationPattern,
    TransportMode as TransportMode,
    PortDirection as PortDirection,
    ValueKind as ValueKind,
    FieldContract as FieldContract,
    PayloadContract as PayloadContract,
    PortContract as PortContract,
    stream_contract as stream_contract,
    request_contract as request_contract,
    _roundtrip as _roundtrip,
)
