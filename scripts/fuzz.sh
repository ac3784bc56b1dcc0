#!/usr/bin/env bash
# Builds the codec fuzz target with clang and libFuzzer (installing clang when it is missing) and runs
# it on its seed corpus for a bounded time: scripts/fuzz.sh [SECONDS] [extra libFuzzer flags...].
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
venv="${VORN_VENV:-$root/.venv}"
build="${VORN_FUZZ_BUILD_DIR:-$root/build-fuzz}"
seconds="${1:-60}"
shift || true

# The fuzz targets reach no Zenoh: no Rust toolchain needed.
export VORN_NATIVE_ZENOH=OFF
"$root/scripts/setup.sh"
# clang with its sanitizer and libFuzzer runtimes.
missing=()
for p in clang libclang-rt-dev; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo_cmd apt-get update -qq
  $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
    -DVORN_FUZZ=ON -DVORN_BUILD_TESTS=OFF -DVORN_BUILD_BENCH=OFF -DVORN_NATIVE_ZENOH=OFF -DPython_EXECUTABLE="$venv/bin/python"
fi
cmake --build "$build" --target codec_fuzz codec_seeds

corpus="$build/corpus/codec"
mkdir -p "$corpus"
"$build/codec_seeds" "$corpus"
cd "$build"
exec "$build/codec_fuzz" -max_total_time="$seconds" -max_len=4096 -timeout=10 "$@" "$corpus"
