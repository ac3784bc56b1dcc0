#!/usr/bin/env bash
# Sets up, builds and runs every test: the engine's C++ tests, the Python tests, the type checks, the
# wheel (built with pip, installed into a fresh venv and imported without the system's libprotobuf),
# then the short run of the fault suite.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
venv="${VORN_VENV:-$root/.venv}"
build="${VORN_BUILD_DIR:-$root/build}"
"$root/scripts/setup.sh"
"$root/scripts/build.sh"
(cd "$build" && "$venv/bin/ctest" --output-on-failure -j "${VORN_JOBS:-$(nproc)}")
PYTHONPATH="$build/pkg" "$venv/bin/python" -m pytest -q -p no:cacheprovider "$root/python/tests" "$@"
# Types: the extension's stubs against the built module; the package, its exports, the examples and
# the Python blocks of the README and the guide under --strict.
modules=(-m vorn_node)
for source in "$root"/python/vorn_node/*.py; do
  name="$(basename "$source" .py)"
  [ "$name" = __init__ ] || modules+=(-m "vorn_node.$name")
done
(cd "$build" && PYTHONPATH="$build/pkg" "$venv/bin/python" -m mypy.stubtest \
  --mypy-config-file "$root/pyproject.toml" vorn_node._vorn)
(cd "$build" && PYTHONPATH="$build/pkg" "$venv/bin/python" -m mypy --config-file "$root/pyproject.toml" \
  --cache-dir "$build/mypy_cache" --strict "${modules[@]}")
"$venv/bin/python" "$root/scripts/doc_blocks.py" "$build/doc_blocks"
(cd "$build" && PYTHONPATH="$build/pkg" "$venv/bin/python" -m mypy --config-file "$root/pyproject.toml" \
  --cache-dir "$build/mypy_cache" --strict "$root/examples" "$root/python/typecheck" "$build/doc_blocks")
"$root/scripts/wheel_check.sh"
"$root/scripts/faults.sh" --quick
