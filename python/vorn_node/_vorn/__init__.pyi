"""The engine of vorn_node and its bindings; the package's modules re-export what is public."""
from typing import type_check_only

# The metaclass of the extension's classes (pybind11's own).
@type_check_only
class _PybindType(type): ...
