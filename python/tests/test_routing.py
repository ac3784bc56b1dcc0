import pytest

import vorn_node
from vorn_node import routing

VALID = ["a", "node_1", "camera2", "x_", "a__b", "a" * 5000]
INVALID = ["", "1node", "_node", "Node", "nodeA", "node-1", "node.1", "node/1", "node 1", "node ",
           "node\n", "é", "nodé", "a\x00", "\ud800"]


@pytest.mark.parametrize("text", VALID)
def test_valid_identifiers_come_back_as_the_same_object(text):
    assert routing.validate_node_id(text) is text
    assert routing.validate_port_name(text) is text


@pytest.mark.parametrize("text", INVALID)
def test_invalid_identifiers_are_refused_with_the_validators_message(text):
    with pytest.raises(ValueError, match="^node_id must use lowercase snake case$"):
        routing.validate_node_id(text)
    with pytest.raises(ValueError, match="^port_name must use lowercase snake case$"):
        routing.validate_port_name(text)


def test_non_text_is_a_type_error():
    with pytest.raises(TypeError):
        routing.validate_node_id(3)


def test_keys():
    assert vorn_node.REGISTRATION_KEY_PREFIX == "vorn/orchestrator"
    assert vorn_node.node_key_prefix("camera_1") == "vorn/nodes/camera_1"
    assert vorn_node.data_key("camera_1", "image") == "vorn/data/camera_1/image"
    with pytest.raises(ValueError, match="node_id must use lowercase snake case"):
        vorn_node.data_key("Bad", "Bad")
    with pytest.raises(ValueError, match="port_name must use lowercase snake case"):
        vorn_node.data_key("ok", "Bad")
    with pytest.raises(ValueError, match="node_id must use lowercase snake case"):
        vorn_node.node_key_prefix("x\n")
