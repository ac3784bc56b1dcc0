#!/usr/bin/env bash
# Configures and builds into build/ (incremental): scripts/build.sh [TARGET...], everything when no
# target is named (the engine, the extension module, the C++ tests and benchmarks); the demo builds
# only `vorn_package`, the module and its package files.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
venv="${VORN_VENV:-$root/.venv}"
build="${VORN_BUILD_DIR:-$root/build}"
jobs="${VORN_JOBS:-$(nproc)}"
export PATH="$venv/bin:$PATH"
if [ ! -f "$build/build.ninja" ]; then
  echo "build: configuring $build"
  cmake -S "$root" -B "$build" -G Ninja -DPython_EXECUTABLE="$venv/bin/python" ${VORN_CMAKE_ARGS:-}
fi
targets=()
for t in "$@"; do targets+=(--target "$t"); done
echo "build: ${*:-everything} in $build, $jobs jobs"
cmake --build "$build" -j "$jobs" "${targets[@]}"
