#!/usr/bin/env bash
# Installs everything the build, the tests and the demo need. Idempotent: when all is in place it
# changes nothing.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
venv="${VORN_VENV:-$root/.venv}"

debs=(build-essential cmake ninja-build ccache pkg-config libprotobuf-dev protobuf-compiler libgtest-dev iproute2 nftables)
missing=()
for p in "${debs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing Debian packages: ${missing[*]}"
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo_cmd apt-get update -qq
  $sudo_cmd apt-get install -y -q --no-install-recommends "${missing[@]}"
else
  echo "setup: Debian packages in place (${debs[*]})"
fi

# The native Zenoh crate (native/) needs a Rust toolchain; it is not installed from here.
if [ "${VORN_NATIVE_ZENOH:-ON}" != "OFF" ]; then
  export PATH="$PATH:${CARGO_HOME:-$HOME/.cargo}/bin"
  rust_min="1.89"
  for tool in cargo rustc; do
    if ! command -v "$tool" >/dev/null 2>&1; then
      echo "setup: '$tool' is missing: the native Zenoh crate needs Rust $rust_min or newer." >&2
      echo "setup: install it with rustup (https://rustup.rs): curl --proto '=https' --tlsv1.2 -sSf https://sh.rustup.rs | sh" >&2
      exit 1
    fi
  done
  rust_have="$(rustc --version | awk '{print $2}')"
  if [ "$(printf '%s\n%s\n' "$rust_min" "$rust_have" | sort -V | head -n1)" != "$rust_min" ]; then
    echo "setup: rustc $rust_have is too old: the native Zenoh crate needs $rust_min or newer (rustup update)." >&2
    exit 1
  fi
  echo "setup: Rust $rust_have (cargo $(cargo --version | awk '{print $2}'))"
fi

req="$root/scripts/requirements.txt"
stamp="$venv/.vorn-requirements"
if [ ! -x "$venv/bin/python" ]; then
  echo "setup: making the virtual environment $venv"
  python3 -m venv "$venv"
fi
if [ ! -f "$stamp" ] || ! cmp -s "$req" "$stamp"; then
  echo "setup: installing the Python packages of scripts/requirements.txt into $venv"
  "$venv/bin/python" -m pip install -q --upgrade pip
  "$venv/bin/python" -m pip install --progress-bar off -r "$req"
  cp "$req" "$stamp"
else
  echo "setup: Python packages in place ($venv)"
fi
