"""Transport-independent contracts of ports and payloads."""

from vorn_node._types.contract import (
    CommunicationPattern as CommunicationPattern,
    TransportMode as TransportMode,
    PortDirection as PortDirection,
    ValueKind as ValueKind,
    FieldContract as FieldContract,
    PayloadContract as PayloadContract,
    PortContract as PortContract,
    _direct_construction as _direct_construction,
)
from vorn_node._vorn.contract import _check_field as _check_field
from vorn_node._vorn.contract import _check_port as _check_port
from vorn_node._vorn.contract import _freeze_payload as _freeze_payload
from vorn_node._vorn.contract import _is_subset as _is_subset


def stream_contract(
    direction: PortDirection,
    payload: PayloadContract,
    *,
    transport: TransportMode = TransportMode.AUTO,
) -> PortContract:
    """Build the contract of a stream port."""
    return PortContract(
        pattern=CommunicationPattern.STREAM,
        direction=direction,
        payload=payload,
        transport=transport,
    )


def request_contract(
    direction: PortDirection,
    request: PayloadContract,
    response: PayloadContract,
    *,
    request_transport: TransportMode = TransportMode.AUTO,
    response_transport: TransportMode = TransportMode.AUTO,
) -> PortContract:
    """Build the contract of a request/reply port."""
    return PortContract(
        pattern=CommunicationPattern.REQUEST_REPLY,
        direction=direction,
        request=request,
        response=response,
        transport=request_transport,
        response_transport=response_transport,
    )
