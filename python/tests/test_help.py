"""What help() shows a user: every public class, method and function documents itself and names its
parameters with Python types."""

import inspect
import pydoc
import re

import vorn_node
import vorn_node.codec
import vorn_node.control
import vorn_node.control_queue
import vorn_node.control_step
import vorn_node.execution
import vorn_node.port
import vorn_node.routing
import vorn_node.testing
import vorn_node.transport
import vorn_node.zenoh
import vorn_node.zenoh_control
import vorn_node.zenoh_probe

_MODULES = (
    vorn_node,
    vorn_node.codec,
    vorn_node.control,
    vorn_node.control_queue,
    vorn_node.control_step,
    vorn_node.execution,
    vorn_node.port,
    vorn_node.routing,
    vorn_node.testing,
    vorn_node.transport,
    vorn_node.zenoh,
    vorn_node.zenoh_control,
    vorn_node.zenoh_probe,
)
_CPP_NAMES = re.compile(r"std::|vorn::|pybind11|\barg\d+\b")
_BARE_OBJECT = re.compile(r"[(,]\s*\*{0,2}\w+: object\b")
# Methods a class shows without writing them: the interpreter's and the libraries' own.
_INHERITED_FROM = (object, BaseException, str, int, tuple)


def _public_names(module: object) -> list[str]:
    names = getattr(module, "__all__", None)
    if names is None:
        names = [n for n in vars(module) if not n.startswith("_")]
    return sorted(names)


def _targets() -> dict[str, object]:
    seen: dict[str, object] = {}
    for module in _MODULES:
        for name in _public_names(module):
            obj = getattr(module, name)
            # Type aliases and the libraries' own classes re-exported here document themselves elsewhere.
            own = str(getattr(obj, "__module__", "")).startswith("vorn_node")
            if own and (inspect.isclass(obj) or inspect.isroutine(obj)):
                label = f"{obj.__module__}.{obj.__qualname__}" if inspect.isclass(obj) else f"{module.__name__}.{name}"
                seen.setdefault(label, obj)
    return seen


def _members(cls: type) -> list[tuple[str, object]]:
    # What help() lists: the class's own methods and those it inherits from the kit's classes.
    members = []
    own = [c for c in reversed(cls.__mro__) if c.__module__.startswith("vorn_node")]
    namespace = {name: value for c in own for name, value in vars(c).items()}
    for name, value in namespace.items():
        if name.startswith("_") and name not in ("__init__", "__call__"):
            continue
        if isinstance(value, (staticmethod, classmethod)):
            value = value.__func__
        if not inspect.isroutine(value) and type(value).__name__ != "instancemethod":
            continue
        if any(getattr(base, name, None) is value for base in _INHERITED_FROM):
            continue
        if not str(getattr(value, "__module__", "vorn_node")).startswith("vorn_node"):
            continue  # the typing library's own, as in a Protocol
        if name == "__init__" and type(value).__name__ == "wrapper_descriptor":
            continue  # the class's own signature documents the constructor
        members.append((name, value))
    return members


def _constructible(cls: type) -> bool:
    try:
        inspect.signature(cls)
    except (TypeError, ValueError):
        return False  # made by the kit only, as a session by its opener
    return True


def _problems(label: str, obj: object) -> list[str]:
    doc = inspect.getdoc(obj) or ""
    if not doc.strip():
        return [f"{label}: no docstring"]
    pydoc.render_doc(obj, renderer=pydoc.plaintext)
    problems = []
    if _CPP_NAMES.search(doc):
        problems.append(f"{label}: C++ names in {doc.splitlines()[0]!r}")
    try:
        signature: inspect.Signature | None = inspect.signature(obj)  # type: ignore[arg-type]
    except (TypeError, ValueError):
        signature = None
    if signature is not None:
        bare = [p.name for p in signature.parameters.values()
                if p.name not in ("self", "cls") and p.annotation is inspect.Parameter.empty]
        if not bare:
            return problems
        if not inspect.isbuiltin(obj) and not inspect.isclass(obj) and not inspect.ismethoddescriptor(obj):
            return problems + [f"{label}: parameter {name} has no type" for name in bare]
    # An extension function or class: its docstring's first line is its signature in Python types.
    first = doc.splitlines()[0]
    name = label.rsplit(".", 1)[-1]
    if not first.startswith(f"{name}(") or ("->" not in first and not inspect.isclass(obj)):
        problems.append(f"{label}: no signature line in {first!r}")
    elif not doc.split("\n", 1)[1:] or not doc.split("\n", 1)[1].strip():
        problems.append(f"{label}: only a signature, no text")
    elif _BARE_OBJECT.search(first) or (signature is not None and ":" not in first):
        problems.append(f"{label}: untyped parameter in {first!r}")
    return problems


def test_every_public_class_method_and_function_documents_itself() -> None:
    problems: list[str] = []
    for label, obj in _targets().items():
        if inspect.isclass(obj):
            if (obj.__doc__ is None or not obj.__doc__.strip()):
                problems.append(f"{label}: no docstring")
            if issubclass(obj, BaseException):
                continue  # an error says what it is in its docstring; its methods are the interpreter's
            if type(vars(obj).get("__init__")).__name__ == "wrapper_descriptor" and _constructible(obj):
                problems.extend(_problems(label, obj))
            for name, member in _members(obj):
                problems.extend(_problems(f"{label}.{name}", member))
        else:
            problems.extend(_problems(label, obj))
    assert not problems, "\n".join(problems)
