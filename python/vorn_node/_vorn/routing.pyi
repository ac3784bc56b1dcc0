"""Naming rules and key expressions of the Vorn control and data planes."""
REGISTRATION_KEY_PREFIX: str

def validate_node_id(node_id: str) -> str:
    """Returns `node_id` when it is a valid node identifier (lowercase snake case); raises ValueError otherwise."""
def validate_port_name(port_name: str) -> str:
    """Returns `port_name` when it is a valid port name; raises ValueError otherwise."""
def node_key_prefix(node_id: str) -> str:
    """The key prefix of the Node `node_id`: "vorn/nodes/" followed by the identifier. Raises ValueError for an
    invalid identifier.
    """
def data_key(node_id: str, port_name: str) -> str:
    """The data-plane key of one port of one Node. Raises ValueError for an invalid identifier or port name."""
