#!/usr/bin/env bash
# Sets up, builds and runs the demo Node program.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
venv="${VORN_VENV:-$root/.venv}"
build="${VORN_BUILD_DIR:-$root/build}"
"$root/scripts/setup.sh"
# Only what the demo imports: the C++ tests and benchmarks are left to the test command.
"$root/scripts/build.sh" vorn_package
echo
export PYTHONPATH="$build/pkg"
echo "== Nodes in one process, over in-memory bindings"
"$venv/bin/python" "$root/examples/demo.py"
echo
echo "== Nodes hosted on Zenoh (loopback), driven by an Orchestrator-side driver"
"$venv/bin/python" "$root/examples/orchestrated.py"
echo
echo "== Nodes in processes of their own (loopback), started and driven by an Orchestrator-side script"
"$venv/bin/python" "$root/examples/processes/orchestrator.py"
