"""Naming rules and key expressions of the Vorn control and data planes."""

from vorn_node._vorn.routing import (
    REGISTRATION_KEY_PREFIX as REGISTRATION_KEY_PREFIX,
    validate_node_id as validate_node_id,
    validate_port_name as validate_port_name,
    node_key_prefix as node_key_prefix,
    data_key as data_key,
)

