import subprocess
import sys

import pytest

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


def _stub_names(tree):
    import ast

    names = set()
    for node in ast.walk(tree):
        if isinstance(node, (ast.ClassDef, ast.FunctionDef)):
            names.add(node.name)
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            names.add(node.target.id)
        elif isinstance(node, ast.Assign):
            names.update(t.id for t in node.targets if isinstance(t, ast.Name))
        elif isinstance(node, ast.ImportFrom):
            names.update(a.asname or a.name for a in node.names)
    return names


def _units():
    # The public modules: not the generated schema, the extension or the types it loads.
    return {name.split(".")[1] for name in sys.modules if name.count(".") == 1 and name.startswith("vorn_node.")
            and name != "vorn_node.gen" and not name.startswith("vorn_node._")} | {"testing"}


def test_every_name_of_the_extension_has_a_stub():
    import ast
    import importlib
    import pathlib

    stubs = pathlib.Path(vorn_node.__file__).parent / "_vorn"
    missing = {}
    for unit in sorted(_units()):
        native = importlib.import_module(f"vorn_node._vorn.{unit}")
        defined = {n for n in vars(native) if not (n.startswith("__") and n.endswith("__"))}
        absent = defined - _stub_names(ast.parse((stubs / f"{unit}.pyi").read_text()))
        if absent:
            missing[unit] = sorted(absent)
    assert missing == {}


def test_extension_classes_refuse_an_instance_made_by_new_alone():
    # Such an instance has no C++ value: its methods would crash the interpreter.
    import importlib

    from vorn_node.zenoh import _SequenceGapCounter

    made = []
    for unit in sorted(_units()):
        for cls in vars(importlib.import_module(f"vorn_node._vorn.{unit}")).values():
            if isinstance(cls, type) and type(cls).__name__ == "pybind11_type":
                try:
                    cls.__new__(cls)
                except TypeError as error:
                    assert "by __new__ alone" in str(error)
                else:
                    made.append(cls.__qualname__)
    assert made == []

    class Counter(_SequenceGapCounter):
        def __init__(self):
            super().__init__()
            self.seen = 0

    counter = Counter()  # a Python subclass is still made through it
    counter.observe(3)
    assert (counter.count, counter.seen) == (0, 0)
    with pytest.raises(TypeError, match="is not a subtype"):
        _SequenceGapCounter.__new__(int)


def test_public_modules_are_typed_source():
    import ast
    import pathlib

    root = pathlib.Path(vorn_node.__file__).parent
    assert (root / "py.typed").exists()
    assert not list(root.glob("*.pyi"))
    untyped = []
    sources = [f"{unit}.py" for unit in sorted(_units() | {"__init__"})]
    sources += [f"_types/{path.name}" for path in sorted((root / "_types").glob("*.py"))]
    for unit in sources:
        tree = ast.parse((root / unit).read_text())
        for node in ast.walk(tree):
            if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)):
                args = node.args.posonlyargs + node.args.args + node.args.kwonlyargs
                args += [a for a in (node.args.vararg, node.args.kwarg) if a is not None]
                bare = [a.arg for a in args if a.annotation is None and a.arg not in ("self", "cls")]
                if bare or node.returns is None:
                    untyped.append(f"{unit}.{node.name}")
    assert untyped == []


EXPORTS = (
    "REGISTRATION_KEY_PREFIX ActionResponse AudioValue CallbackInputPort CommunicationPattern ControlStep "
    "EmptyConfig Fault FieldContract ImageValue InputCallback InvalidLifecycleTransitionError LifecycleState "
    "MediaBuffer Message Node NodeConfigurationError NodeConnectionConfig NodeDescription NodeOperationError "
    "NodeRuntime NodeRuntimeError NodeStatus ObservationStep OverflowPolicy PayloadContract PayloadValidationError "
    "PeriodicExecution PeriodicExecutionStopTimeoutError PolledInputPort PortContract PortDirection PortError "
    "PortNotBoundError ReceivedMessage RequestClientPort RequestHandler RequestServerPort RobotCommand RobotStep "
    "StreamOutputPort TeleopRequest TensorValue TransportMode ValueKind data_key node_key_prefix"
).split()

UNIT_ONLY = {
    "contract": ["stream_contract", "request_contract"],
    "execution": ["ExecutionStep", "FaultReporter"],
    "message": ["Value", "Payload"],
    "node": ["ConfigT", "FaultReporter"],
    "port": ["Port", "CallbackDispatcher", "RequestDispatcher"],
    "routing": ["validate_node_id", "validate_port_name"],
    "transport": ["MessageReceiver", "RequestReceiver", "ReceiveBufferPolicy", "PolledStreamInputBinding",
                  "CallbackStreamInputBinding", "StreamOutputBinding", "RequestClientBinding",
                  "RequestServerBinding", "PortBinding", "unconnected_provider_binding"],
}


def test_export_list_is_complete_and_in_order():
    assert list(vorn_node.__all__) == EXPORTS
    namespace = {}
    exec("from vorn_node import *", namespace)
    assert set(namespace) - {"__builtins__"} == set(EXPORTS)
    for unit, names in UNIT_ONLY.items():
        module = sys.modules[f"vorn_node.{unit}"]
        for name in names:
            assert hasattr(module, name), (unit, name)
            assert not hasattr(vorn_node, name), name


def test_every_class_and_function_is_found_where_its_module_and_qualname_say():
    # Pickle, reprs and help() look a definition up by these two names; the ones the extension loads
    # from vorn_node._types name the public module that re-exports them.
    import importlib
    import inspect

    lost = []
    for unit in sorted(_units()):
        module = importlib.import_module(f"vorn_node.{unit}")
        for name, value in vars(module).items():
            if not (inspect.isclass(value) or inspect.isfunction(value)):
                continue
            home = str(value.__module__)
            if not home.startswith("vorn_node"):
                continue
            found = importlib.import_module(home)
            for part in value.__qualname__.split("."):
                found = getattr(found, part, None)
            if found is not value or home.startswith("vorn_node._"):
                lost.append(f"vorn_node.{unit}.{name}: {home}.{value.__qualname__}")
            methods = vars(value).values() if inspect.isclass(value) else ()
            for method in methods:
                method = getattr(method, "__func__", method)
                if inspect.isfunction(method) and str(method.__module__).startswith("vorn_node._types"):
                    lost.append(f"vorn_node.{unit}.{name}.{method.__name__}: {method.__module__}")
    assert lost == []


def test_tracebacks_point_at_the_package_source():
    import pathlib
    import traceback

    import pytest

    from vorn_node import NodeConnectionConfig
    from vorn_node.codec import MessageCodecError, _BufferWindow

    root = pathlib.Path(vorn_node.__file__).parent
    cases = [
        (lambda: NodeConnectionConfig(vorn_endpoint=""), ValueError, "host.py", "__post_init__", "_validate_config("),
        (lambda: _BufferWindow(bytearray(2), 0, 2).__setitem__(slice(None), b"x"), MessageCodecError, "codec.py",
         "__setitem__", "raise MessageCodecError("),
    ]
    for call, error, file, function, line in cases:
        with pytest.raises(error) as caught:
            call()
        innermost = traceback.extract_tb(caught.value.__traceback__)[-1]
        assert (pathlib.Path(innermost.filename), innermost.name) == (root / file, function)
        assert innermost.line.startswith(line)


def test_version_and_a_quiet_library_logger():
    import logging

    assert isinstance(vorn_node.__version__, str) and vorn_node.__version__
    handlers = logging.getLogger("vorn_node").handlers
    assert any(isinstance(h, logging.NullHandler) for h in handlers)
