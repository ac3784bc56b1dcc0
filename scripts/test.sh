#!/usr/bin/env bash
# Sets up, builds and runs every test: the engine's C++ tests, the Python tests, the wheel (built with
# pip, installed into a fresh venv and imported without the system's libprotobuf), then the short run
# of the fault suite.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
venv="${VORN_VENV:-$root/.venv}"
build="${VORN_BUILD_DIR:-$root/build}"
"$root/scripts/setup.sh"
"$root/scripts/build.sh"
(cd "$build" && "$venv/bin/ctest" --output-on-failure -j "${VORN_JOBS:-$(nproc)}")
PYTHONPATH="$build/pkg" "$venv/bin/python" -m pytest -q -p no:cacheprovider "$root/python/tests" "$@"
"$root/scripts/wheel_check.sh"
"$root/scripts/faults.sh" --quick
