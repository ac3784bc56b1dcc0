"""The extension's stubs are what its functions are: for every class and function a stub declares,
the runtime object, inspect.signature, help() and the stub agree. Read from the stubs themselves."""

import ast
import importlib
import inspect
import pydoc
import sys
from pathlib import Path

import pytest

import vorn_node
from vorn_node._types._signature import _KINDS

_STUBS = sorted((Path(vorn_node.__file__).parent / "_vorn").glob("*.pyi"))
_TYPING_ONLY = {"Protocol", "TypedDict", "NamedTuple"}


def _unit(path: Path) -> object:
    name = "vorn_node._vorn" if path.stem == "__init__" else f"vorn_node._vorn.{path.stem}"
    if name not in sys.modules and path.stem == "_test_hooks":
        pytest.skip("a build without the test hooks")
    return importlib.import_module(name)


def _stub_parameters(node: ast.FunctionDef) -> list[tuple[str, inspect._ParameterKind, str | None, str | None]]:
    a = node.args
    positional = a.posonlyargs + a.args
    defaults = [None] * (len(positional) - len(a.defaults)) + list(a.defaults)
    out = []
    for i, arg in enumerate(positional):
        kind = _KINDS[0] if i < len(a.posonlyargs) else _KINDS[1]
        out.append((arg.arg, kind, arg.annotation, defaults[i]))
    if a.vararg:
        out.append((a.vararg.arg, _KINDS[2], a.vararg.annotation, None))
    out.extend((arg.arg, _KINDS[3], arg.annotation, d) for arg, d in zip(a.kwonlyargs, a.kw_defaults))
    if a.kwarg:
        out.append((a.kwarg.arg, _KINDS[4], a.kwarg.annotation, None))
    return [(n, k, ast.unparse(t) if t else None, ast.unparse(d) if d else None) for n, k, t, d in out]


def _declarations() -> list[tuple[Path, str, ast.AST]]:
    found = []

    def walk(path: Path, owner: str, body: list[ast.stmt]) -> None:
        for node in body:
            if isinstance(node, ast.ClassDef):
                decorators = {ast.unparse(d) for d in node.decorator_list}
                bases = {ast.unparse(b).split("[")[0] for b in node.bases}
                if "type_check_only" in decorators or bases & _TYPING_ONLY:
                    continue
                name = f"{owner}.{node.name}" if owner else node.name
                found.append((path, name, node))
                walk(path, name, node.body)
            elif isinstance(node, ast.FunctionDef):
                found.append((path, f"{owner}.{node.name}" if owner else node.name, node))

    for path in _STUBS:
        walk(path, "", ast.parse(path.read_text(encoding="utf-8")).body)
    return found


def _runtime(unit: object, qualname: str) -> object:
    obj = unit
    for part in qualname.split("."):
        obj = inspect.getattr_static(obj, part)
    return obj


def _check_function(label: str, unit: object, qualname: str, node: ast.FunctionDef) -> list[str]:
    decorators = {ast.unparse(d).split(".")[-1] for d in node.decorator_list}
    owner = _runtime(unit, qualname.rsplit(".", 1)[0]) if "." in qualname else unit
    if node.name not in vars(owner):
        return []  # declared again where a class inherits it, for the type checker
    raw = vars(owner)[node.name]
    if "property" in decorators or "setter" in decorators:
        doc = ast.get_docstring(node)
        return [] if doc is None or inspect.getdoc(raw) == doc else [f"{label}: property text differs"]
    if isinstance(raw, (staticmethod, classmethod)):
        raw = raw.__func__
    if type(raw).__name__ in ("wrapper_descriptor", "builtin_function_or_method", "function"):
        return []  # the interpreter's slot, or Python code with its own text
    problems = []
    signature = inspect.signature(raw)  # type: ignore[arg-type]
    stub = _stub_parameters(node)
    got = list(signature.parameters.values())
    if [(p.name, p.kind) for p in got] != [(n, k) for n, k, _, _ in stub]:
        problems.append(f"{label}: parameters {signature} against the stub's {[(n, k.name) for n, k, _, _ in stub]}")
    for p, (name, _, annotation, default) in zip(got, stub):
        shown = None if p.annotation is inspect.Parameter.empty else str(p.annotation)
        if shown != annotation:
            problems.append(f"{label}: {name} is typed {shown!r} against the stub's {annotation!r}")
        if (default is None) != (p.default is inspect.Parameter.empty):
            problems.append(f"{label}: {name}'s default differs from the stub's")
        elif default is not None and p.default != eval(default, vars(unit) | _stub_names(unit)):
            problems.append(f"{label}: {name} defaults to {p.default!r} against the stub's {default}")
    returns = None if signature.return_annotation is inspect.Signature.empty else str(signature.return_annotation)
    if returns != (ast.unparse(node.returns) if node.returns else None):
        problems.append(f"{label}: returns {returns!r} against the stub's {ast.unparse(node.returns)!r}")
    if raw.__doc__ != ast.get_docstring(node):  # type: ignore[union-attr]
        problems.append(f"{label}: docstring differs from the stub's")
    shown = pydoc.render_doc(raw, renderer=pydoc.plaintext)
    if f"{node.name}{signature}" not in shown:
        problems.append(f"{label}: help() does not show {node.name}{signature}")
    return problems


def _stub_names(unit: object) -> dict[str, object]:
    # What the stubs' defaults name: the public modules' classes, loaded by now.
    names: dict[str, object] = {}
    for module in list(sys.modules.values()):
        if getattr(module, "__name__", "").startswith("vorn_node.") and "._" not in module.__name__:
            names.update({k: v for k, v in vars(module).items() if isinstance(v, type)})
    return names


def test_every_declaration_is_what_the_stub_says() -> None:
    import vorn_node.testing  # noqa: F401  (every unit's public module)

    problems: list[str] = []
    for path, qualname, node in _declarations():
        label = f"{path.name}: {qualname}"
        unit = _unit(path)
        try:
            _runtime(unit, qualname)
        except AttributeError:
            if "." in qualname:  # declared again where a class inherits it, for the type checker
                continue
            problems.append(f"{label}: declared in the stub, missing at runtime")
            continue
        if isinstance(node, ast.ClassDef):
            cls = _runtime(unit, qualname)
            doc = ast.get_docstring(node)
            if doc is not None and cls.__doc__ != doc:  # type: ignore[union-attr]
                problems.append(f"{label}: class docstring differs from the stub's")
        else:
            problems.extend(_check_function(label, unit, qualname, node))
    assert not problems, "\n".join(problems)


def test_keyword_arguments_reach_the_private_engines() -> None:
    # Their parameters were arg0...: a keyword call that the type checker accepted was refused.
    from vorn_node import EmptyConfig, Node
    from vorn_node.contract import PayloadContract
    from vorn_node.port import StreamOutputPort

    node = Node(config_type=EmptyConfig)
    out = StreamOutputPort("out", PayloadContract(fields={}))
    node._vorn_engine.add_port(port=out)
    assert "out" in node.describe().port_contracts
    with pytest.raises(TypeError, match="incompatible function arguments"):
        node._vorn_engine.add_port(prot=out)  # type: ignore[call-arg]


def test_a_stub_default_must_be_written_out(tmp_path: Path) -> None:
    # The stub's default is the runtime's: "..." would leave the binding without one.
    import subprocess

    script = Path(__file__).resolve().parents[2] / "cmake" / "stub_table.py"
    bad = tmp_path / "port.pyi"
    bad.write_text("def f(x: int = ...) -> None: ...\n", encoding="utf-8")
    result = subprocess.run([sys.executable, str(script), str(tmp_path / "t.inc"), str(bad)],
                            capture_output=True, text=True)
    assert result.returncode == 1 and "write the real default" in result.stderr
