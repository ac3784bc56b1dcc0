#!/usr/bin/env bash
# Builds the engine's C++ tests with AddressSanitizer and UndefinedBehaviorSanitizer into build-asan/
# (incremental) and runs them with leak detection on: scripts/sanitize.sh [GoogleTest flags...].
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
venv="${VORN_VENV:-$root/.venv}"
build="${VORN_ASAN_BUILD_DIR:-$root/build-asan}"
jobs="${VORN_JOBS:-$(nproc)}"

"$root/scripts/setup.sh"
export PATH="$venv/bin:$PATH"
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVORN_SANITIZE=ON -DVORN_BUILD_BENCH=OFF \
    -DPython_EXECUTABLE="$venv/bin/python"
fi
cmake --build "$build" -j "$jobs" --target vorn_engine_tests

export ASAN_OPTIONS="detect_leaks=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
exec "$build/vorn_engine_tests" "$@"
