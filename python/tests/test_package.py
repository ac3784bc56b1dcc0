import subprocess
import sys

import vorn_node


def test_units_are_registered_and_importable():
    import vorn_node.routing as routing_unit
    from vorn_node.routing import validate_node_id

    assert sys.modules["vorn_node.routing"] is routing_unit
    assert validate_node_id is routing_unit.validate_node_id


def test_exports_are_the_units_own_objects():
    for name in vorn_node.__all__:
        assert hasattr(vorn_node, name)
    assert vorn_node.data_key is vorn_node.routing.data_key
    assert not hasattr(vorn_node, "validate_node_id")


def test_root_loads_without_numpy_and_without_testing():
    code = (
        "import sys; sys.modules['numpy'] = None\n"
        "import vorn_node\n"
        "assert 'vorn_node.testing' not in sys.modules\n"
        "assert 'numpy' not in sys.modules or sys.modules['numpy'] is None\n"
    )
    subprocess.run([sys.executable, "-c", code], check=True)
