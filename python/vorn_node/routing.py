"""Naming rules and key expressions of the Vorn control and data planes."""

from vorn_node._vorn import _document
from vorn_node._vorn.routing import (
    REGISTRATION_KEY_PREFIX as REGISTRATION_KEY_PREFIX,
    validate_node_id as validate_node_id,
    validate_port_name as validate_port_name,
    node_key_prefix as node_key_prefix,
    data_key as data_key,
)

_document(
    validate_node_id,
    "validate_node_id(node_id: str) -> str\n\nReturns `node_id` when it is a valid node identifier (lowercase"
    " snake case); raises ValueError otherwise.",
)
_document(
    validate_port_name,
    "validate_port_name(port_name: str) -> str\n\nReturns `port_name` when it is a valid port name; raises"
    " ValueError otherwise.",
)
_document(
    node_key_prefix,
    "node_key_prefix(node_id: str) -> str\n\nThe key prefix of the Node `node_id`: \"vorn/nodes/\" followed by the"
    " identifier. Raises ValueError for an invalid identifier.",
)
_document(
    data_key,
    "data_key(node_id: str, port_name: str) -> str\n\nThe data-plane key of one port of one Node. Raises"
    " ValueError for an invalid identifier or port name.",
)
