"""Writes the extension's declarations, read from its stubs, as a C++ table.

The stubs in vorn_node/_vorn/ are the one place where a binding's parameters, their defaults and its
docstring are written. The extension reads this table when each unit has been built: every function
takes its parameter names, keyword-only marks, defaults and text from here, every class and module its
docstring, and a binding that the stub does not declare, or declares otherwise, refuses to load.

usage: stub_table.py OUTPUT STUB.pyi...
"""

from __future__ import annotations

import ast
import sys
from dataclasses import dataclass, field
from pathlib import Path

# Entry kinds, as the C++ side numbers them.
MODULE, CLASS, METHOD, STATIC, CLASS_METHOD, PROPERTY, FUNCTION, ATTRIBUTE = range(8)
# inspect.Parameter kinds, in their order.
POSITIONAL_ONLY, POSITIONAL_OR_KEYWORD, VAR_POSITIONAL, KEYWORD_ONLY, VAR_KEYWORD = range(5)


class StubError(Exception):
    pass


@dataclass
class Param:
    name: str
    kind: int
    annotation: str | None
    default: str | None


@dataclass
class Entry:
    owner: str
    name: str
    kind: int
    doc: str | None
    returns: str | None = None
    params: list[Param] = field(default_factory=list)


def _where(path: Path, node: ast.AST) -> str:
    return f"{path}:{getattr(node, 'lineno', 0)}"


def _params(path: Path, node: ast.FunctionDef, imports: dict[str, str], local: set[str]) -> list[Param]:
    a = node.args
    out: list[Param] = []

    def default_text(expr: ast.expr | None) -> str | None:
        if expr is None:
            return None
        if isinstance(expr, ast.Constant) and expr.value is Ellipsis:
            raise StubError(f"{_where(path, expr)}: {node.name}: write the real default, not '...'")
        for name in ast.walk(expr):
            if isinstance(name, ast.Name) and name.id not in ("None", "True", "False"):
                if name.id not in imports and name.id not in local:
                    raise StubError(f"{_where(path, expr)}: default names '{name.id}', which the stub neither"
                                    " imports nor defines")
        return ast.unparse(expr)

    def ann(arg: ast.arg) -> str | None:
        return ast.unparse(arg.annotation) if arg.annotation is not None else None

    positional = a.posonlyargs + a.args
    defaults: list[ast.expr | None] = [None] * (len(positional) - len(a.defaults)) + list(a.defaults)
    for index, arg in enumerate(positional):
        kind = POSITIONAL_ONLY if index < len(a.posonlyargs) else POSITIONAL_OR_KEYWORD
        out.append(Param(arg.arg, kind, ann(arg), default_text(defaults[index])))
    if a.vararg is not None:
        out.append(Param(a.vararg.arg, VAR_POSITIONAL, ann(a.vararg), None))
    for arg, default in zip(a.kwonlyargs, a.kw_defaults):
        out.append(Param(arg.arg, KEYWORD_ONLY, ann(arg), default_text(default)))
    if a.kwarg is not None:
        out.append(Param(a.kwarg.arg, VAR_KEYWORD, ann(a.kwarg), None))
    return out


def _decorators(node: ast.FunctionDef) -> set[str]:
    names = set()
    for decorator in node.decorator_list:
        target = decorator.func if isinstance(decorator, ast.Call) else decorator
        names.add(ast.unparse(target).split(".")[-1])
    return names


def read_stub(path: Path) -> tuple[str | None, list[Entry], dict[str, str]]:
    tree = ast.parse(path.read_text(encoding="utf-8"), str(path))
    imports: dict[str, str] = {}
    for node in tree.body:
        if isinstance(node, ast.ImportFrom) and node.module:
            for alias in node.names:
                imports[alias.asname or alias.name] = f"{node.module}:{alias.name}"
    local = {node.name for node in tree.body if isinstance(node, ast.ClassDef)}
    entries: list[Entry] = []

    def function(owner: str, node: ast.FunctionDef, in_class: bool) -> None:
        decorators = _decorators(node)
        if "type_check_only" in decorators:
            return
        if "overload" in decorators:
            raise StubError(f"{_where(path, node)}: {node.name}: the extension defines no overloads")
        if "setter" in decorators or "deleter" in decorators:
            return  # the property's getter carries its text
        doc = ast.get_docstring(node)
        if "property" in decorators:
            entries.append(Entry(owner, node.name, PROPERTY, doc))
            return
        kind = FUNCTION
        if in_class:
            kind = STATIC if "staticmethod" in decorators else CLASS_METHOD if "classmethod" in decorators else METHOD
        returns = ast.unparse(node.returns) if node.returns is not None else None
        entries.append(Entry(owner, node.name, kind, doc, returns, _params(path, node, imports, local)))

    def klass(owner: str, node: ast.ClassDef) -> None:
        # Classes for the type checker only: nothing of the extension's.
        bases = {ast.unparse(base).split(".")[-1].split("[")[0] for base in node.bases}
        if "type_check_only" in _decorators(node) or bases & {"Protocol", "TypedDict", "NamedTuple"}:
            return
        qualname = f"{owner}.{node.name}" if owner else node.name
        entries.append(Entry(owner, node.name, CLASS, ast.get_docstring(node)))
        for member in node.body:
            if isinstance(member, ast.FunctionDef):
                function(qualname, member, True)
            elif isinstance(member, ast.ClassDef):
                klass(qualname, member)
            elif isinstance(member, ast.AnnAssign) and isinstance(member.target, ast.Name):
                entries.append(Entry(qualname, member.target.id, ATTRIBUTE, None))
            elif isinstance(member, ast.AsyncFunctionDef):
                raise StubError(f"{_where(path, member)}: the extension defines no coroutines")

    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            function("", node, False)
        elif isinstance(node, ast.ClassDef):
            klass("", node)
    return ast.get_docstring(tree), entries, imports


def _c(text: str | None) -> str:
    if text is None:
        return "nullptr"
    out = []
    for ch in text:
        if ch == "\\":
            out.append("\\\\")
        elif ch == '"':
            out.append('\\"')
        elif ch == "\n":
            out.append("\\n")
        elif ord(ch) < 0x20:
            out.append(f"\\{ord(ch):03o}")
        else:
            out.append(ch)
    return '"' + "".join(out) + '"'


def unit_name(path: Path) -> str:
    # __init__.pyi declares the extension's root module.
    return "" if path.stem == "__init__" else path.stem


def write_table(out: Path, stubs: list[Path]) -> None:
    lines = ["// Written by cmake/stub_table.py from the extension's stubs; edit the stubs, not this.", ""]
    units = []
    for number, path in enumerate(sorted(stubs)):
        doc, entries, imports = read_stub(path)
        for index, entry in enumerate(entries):
            if entry.params:
                body = ", ".join(
                    f"{{{_c(p.name)}, {p.kind}, {_c(p.annotation)}, {_c(p.default)}}}" for p in entry.params
                )
                lines.append(f"static const StubParam kParams{number}_{index}[] = {{{body}}};")
        lines.append(f"static const StubEntry kEntries{number}[] = {{")
        for index, e in enumerate(entries):
            params = f"kParams{number}_{index}" if e.params else "nullptr"
            lines.append(
                f"    {{{_c(e.owner)}, {_c(e.name)}, {e.kind}, {_c(e.doc)}, {_c(e.returns)}, {params},"
                f" {len(e.params)}}},"
            )
        if not entries:
            lines.append("    {nullptr, nullptr, 0, nullptr, nullptr, nullptr, 0},")
        lines.append("};")
        names = ", ".join(f"{{{_c(k)}, {_c(v)}}}" for k, v in sorted(imports.items()))
        lines.append(f"static const StubImport kImports{number}[] = {{{names or '{nullptr, nullptr}'}}};")
        units.append(
            f"    {{{_c(unit_name(path))}, {_c(doc)}, kEntries{number}, {len(entries)}, kImports{number},"
            f" {len(imports)}}},"
        )
        lines.append("")
    lines.append("static const StubUnit kStubUnits[] = {")
    lines.extend(units)
    lines.append("};")
    text = "\n".join(lines) + "\n"
    if not out.exists() or out.read_text(encoding="utf-8") != text:
        out.parent.mkdir(parents=True, exist_ok=True)
        out.write_text(text, encoding="utf-8")


def main(argv: list[str]) -> int:
    if len(argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    try:
        write_table(Path(argv[1]), [Path(p) for p in argv[2:]])
    except StubError as error:
        print(f"stub_table: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
