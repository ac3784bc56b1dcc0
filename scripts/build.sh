#!/usr/bin/env bash
# Configures and builds the engine, the extension module and the C++ tests into build/ (incremental).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
venv="${VORN_VENV:-$root/.venv}"
build="${VORN_BUILD_DIR:-$root/build}"
jobs="${VORN_JOBS:-$(nproc)}"
export PATH="$venv/bin:$PATH"
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DPython_EXECUTABLE="$venv/bin/python" ${VORN_CMAKE_ARGS:-}
fi
cmake --build "$build" -j "$jobs"
