#!/usr/bin/env bash
# Builds the wheel with `pip wheel .` (incremental, in build-wheel/), installs it into a fresh virtual
# environment and imports it there with the system's libprotobuf and libstdc++ hidden: the module has to
# carry both itself. Offline: the build uses the project venv's scikit-build-core and pybind11, the fresh
# venv reaches the project venv's packages for the wheel's dependencies, and zenoh is the one compiled
# into build/cargo already. Exits non-zero when a check fails.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
venv="${VORN_VENV:-$root/.venv}"
build="${VORN_BUILD_DIR:-$root/build}"
jobs="${VORN_JOBS:-$(nproc)}"
py="$venv/bin/python"
export PATH="$venv/bin:$PATH"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "wheel: FAILED: $*"; exit 1; }

start=$SECONDS
mkdir -p "$root/build-wheel"
log="$root/build-wheel/pip-wheel.log"
echo "wheel: pip wheel . --no-deps (into build-wheel/, $jobs jobs; its output in $log)"
if ! (cd "$root" && CMAKE_BUILD_PARALLEL_LEVEL="$jobs" "$py" -m pip wheel . --no-deps --no-build-isolation -v \
  -w "$work/dist" -C "cmake.define.VORN_CARGO_TARGET_DIR=$build/cargo" >"$log" 2>&1); then
  tail -n 60 "$log"
  fail "pip wheel"
fi
wheel="$(ls "$work"/dist/vorn_node-*.whl)"
echo "wheel: built $(basename "$wheel") in $((SECONDS - start)) s"

"$py" -m venv --without-pip "$work/venv"
"$py" -m pip --python "$work/venv/bin/python" install -q --no-deps --no-index "$wheel"
site="$("$work/venv/bin/python" -c 'import sysconfig; print(sysconfig.get_path("platlib"))')"
# After the venv's own site-packages on sys.path: the installed wheel comes first.
"$py" -c 'import sysconfig; print(sysconfig.get_path("purelib")); print(sysconfig.get_path("platlib"))' |
  sort -u >"$site/project-venv-packages.pth"

module="$(ls "$site"/vorn_node/*.so)"
needed="$(readelf -d "$module" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')"
echo "wheel: $(basename "$module") needs: $needed"
if grep -qE 'libprotobuf|libstdc\+\+|libgcc_s' <<<"$needed"; then
  fail "the module still needs a shared libprotobuf, libstdc++ or libgcc_s"
fi
glibc="$(objdump -T "$module" | grep -o 'GLIBC_[0-9.]*' | sort -uV | tail -n1)"
echo "wheel: newest glibc symbol version it needs: $glibc"

# The real files behind every soname of them, covered by /dev/null in a mount namespace of its own.
mapfile -t hide < <(PATH="$PATH:/usr/sbin:/sbin" ldconfig -p | awk '$1 ~ /^lib(protobuf|protobuf-lite|stdc\+\+)\.so/ {print $NF}' |
  xargs -r readlink -f | sort -u)
cat >"$work/probe.py" <<'EOF'
import ctypes
import sys

for path in sys.argv[2:]:
    try:
        ctypes.CDLL(path)
    except OSError:
        continue
    raise SystemExit(f"{path} is still loadable: hiding it did not work")

import vorn_node
from vorn_node.codec import MessageCodecError, decode_message, encode_message
from vorn_node.gen.v1 import port_message_pb2

assert vorn_node.__file__.startswith(sys.argv[1]), vorn_node.__file__
import importlib.metadata
import vorn_node._vorn
assert not hasattr(vorn_node._vorn, "_test_hooks"), "the wheel carries the test hooks"
assert vorn_node.__version__ == importlib.metadata.version("vorn-node") != "0+unknown", vorn_node.__version__
sent = vorn_node.Message(timestamp_ns=7, sequence=3, payload={"value": 1.5, "name": "camera", "on": True, "n": -2})
data = encode_message(sent)
back = decode_message(data)
assert (back.timestamp_ns, back.sequence, back.payload) == (7, 3, sent.payload), back
# the engine's bytes read by the Python protobuf runtime through the wheel's generated schema module
assert port_message_pb2.PortMessage.FromString(data).sequence == 3
# an error raised inside the module still reaches Python as its own exception
try:
    encode_message(vorn_node.Message(timestamp_ns=0, sequence=0, payload={"v": object()}))
except MessageCodecError:
    pass
else:
    raise SystemExit("a payload value of no wire type was encoded")

# the Rust crate inside the module: a native Zenoh session on a loopback port, opened and closed
import socket
from vorn_node.zenoh import open_native_session

with socket.socket() as s:
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
config = {"mode": "peer", "scouting": {"multicast": {"enabled": False}}, "listen": {"endpoints": [f"tcp/127.0.0.1:{port}"]}}
with open_native_session(config):
    pass
print(f"wheel: import, round trip and a native session in a fresh venv, {len(sys.argv) - 2} system libraries hidden: ok")
EOF
probe=(env -i PATH=/usr/bin:/bin "$work/venv/bin/python" "$work/probe.py" "$work/venv")
if ((${#hide[@]} == 0)); then
  echo "wheel: no libprotobuf or libstdc++ installed to hide"
  "${probe[@]}" || fail "import in the fresh venv"
  exit 0
fi
echo "wheel: hiding ${hide[*]}"
ns=(unshare --mount --propagation private)
[ "$(id -u)" -eq 0 ] || ns=(unshare --map-root-user --mount --propagation private)
if ! "${ns[@]}" true 2>/dev/null; then
  echo "wheel: no mount namespace here (${ns[*]}): the import runs with the libraries in place"
  "${probe[@]}" || fail "import in the fresh venv"
  exit 0
fi
"${ns[@]}" bash -c 'for f in "${@:2:$1}"; do mount --bind /dev/null "$f"; done; shift $(($1 + 1)); exec "$@"' \
  _ "${#hide[@]}" "${hide[@]}" "${probe[@]}" "${hide[@]}" || fail "import with the system libraries hidden"
echo "wheel: checks done in $((SECONDS - start)) s"
