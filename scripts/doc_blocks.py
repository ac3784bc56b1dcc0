"""Writes the Python code blocks of README.md and docs/guide.md into a folder, one module per document,
for the test command to type-check them under mypy --strict: scripts/doc_blocks.py OUT_DIR.

The blocks of one document are checked in order as one module, since later snippets continue earlier
ones; the names that the prose only describes (the control clients of the binding example, the output
port of the loan recipe) are declared, with their types, before them."""

import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parents[1]
DOCUMENTS = {"readme_blocks.py": ROOT / "README.md", "guide_blocks.py": ROOT / "docs" / "guide.md"}
BLOCK = re.compile(r"^```python\n(.*?)^```", re.S | re.M)

# What the prose of the guide names without making it.
CONTEXT = '''\
from vorn_node import StreamOutputPort
from vorn_node.zenoh_control import ZenohNodeControlClient

camera: ZenohNodeControlClient
detector: ZenohNodeControlClient
planner: ZenohNodeControlClient
robot: ZenohNodeControlClient
camera_client: ZenohNodeControlClient
output: StreamOutputPort
'''


def blocks(document: pathlib.Path) -> list[str]:
    return BLOCK.findall(document.read_text(encoding="utf-8"))


def module_text(document: pathlib.Path) -> str:
    parts = [f'"""The Python blocks of {document.relative_to(ROOT)}, in order."""\n', CONTEXT]
    for number, block in enumerate(blocks(document), 1):
        parts.append(f"# ---- block {number} ----\n{block}")
    return "\n".join(parts)


def main() -> None:
    out = pathlib.Path(sys.argv[1])
    out.mkdir(parents=True, exist_ok=True)
    for name, document in DOCUMENTS.items():
        if not blocks(document):
            raise SystemExit(f"doc_blocks: no Python block found in {document}")
        (out / name).write_text(module_text(document), encoding="utf-8")


if __name__ == "__main__":
    main()
