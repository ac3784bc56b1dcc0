#!/usr/bin/env bash
# The fault suite: Orchestrator restarts, publishers killed mid-stream, a stalled application thread,
# garbage on every endpoint, start and close cycles, the control plane of a Node publishing at full
# rate and full-rate streaming, all on loopback; then, as root, a partition between hosts, and hosts
# behind a Zenoh router whose router is killed and whose Node host is cut off, in network namespaces
# that it makes and removes itself.
# Prints its figures as plain lines and exits non-zero when a check fails.
#
#   scripts/faults.sh           the full campaign (about 15 minutes; installs nftables when missing)
#   scripts/faults.sh --quick   a short run for CI (well under 3 minutes; skips the namespace cases
#                               when not root or without nft, and says why)
#
# Expects the build (scripts/build.sh) to be there.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
venv="${VORN_VENV:-$root/.venv}"
build="${VORN_BUILD_DIR:-$root/build}"
quick=""
[ "${1:-}" = "--quick" ] && quick="--quick"
py="$venv/bin/python"
export PYTHONPATH="$build/pkg"
export FAULTS_LOG_DIR="$(mktemp -d)"
echo "faults: the Nodes' own log lines go to $FAULTS_LOG_DIR (kept when a check fails)"

status=0
namespaces=()
cleanup() {
  for ns in "${namespaces[@]}"; do
    ip netns pids "$ns" 2>/dev/null | xargs -r kill -9 2>/dev/null || true
    ip netns del "$ns" 2>/dev/null || true
  done
  if [ "$status" -eq 0 ]; then rm -rf "$FAULTS_LOG_DIR"; fi
}
trap cleanup EXIT
timeout --kill-after=10 "$([ -n "$quick" ] && echo 100 || echo 900)" "$py" "$root/faults/suite.py" $quick || status=1

# ---- the partition, and hosts behind a router, between network namespaces of their own ----
partition_skip=""
if [ "$(id -u)" -ne 0 ]; then
  partition_skip="not root"
elif ! command -v ip >/dev/null; then
  partition_skip="no ip command (iproute2)"
elif ! command -v nft >/dev/null; then
  if [ -n "$quick" ]; then
    partition_skip="nft missing (the full run installs nftables)"
  else
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends nftables >/dev/null ||
      partition_skip="nftables could not be installed"
  fi
fi
if [ -n "$partition_skip" ]; then
  echo "partition: skipped: $partition_skip"
  echo "routed: skipped: $partition_skip"
  exit "$status"
fi

tag="vf$$"
# hosts SUBNET BRIDGE NS...: one bridge in a namespace of its own; each host's eth0 is a veth whose
# peer sits on that bridge, at SUBNET.1, SUBNET.2, ... in the order given.
hosts() {
  local subnet="$1" bridge="$2" address=1 ns
  shift 2
  namespaces+=("$bridge" "$@")  # removed by cleanup, whatever happens from here
  ip netns add "$bridge"
  ip -n "$bridge" link add br0 type bridge
  ip -n "$bridge" link set br0 up
  for ns in "$@"; do
    ip netns add "$ns"
    ip -n "$ns" link add eth0 type veth peer name "p$address" netns "$bridge"
    ip -n "$ns" addr add "$subnet.$address/24" dev eth0
    ip -n "$ns" link set lo up
    ip -n "$ns" link set eth0 up
    ip -n "$bridge" link set "p$address" master br0
    ip -n "$bridge" link set "p$address" up
    address=$((address + 1))
  done
}

orch="${tag}o" pub="${tag}a" recv="${tag}b"
hosts 10.213.7 "${tag}br" "$orch" "$pub" "$recv"
timeout --kill-after=10 120 ip netns exec "$orch" "$py" "$root/faults/partition.py" \
  "tcp/10.213.7.1:7447" "$pub" "$recv" --cut 10 || status=1

# ---- many hosts through a router: router, two Node hosts and the Orchestrator's host ----
router="${tag}r" host_a="${tag}c" host_b="${tag}d" orch_r="${tag}q"
hosts 10.213.8 "${tag}bs" "$router" "$host_a" "$host_b" "$orch_r"
timeout --kill-after=10 150 ip netns exec "$orch_r" "$py" "$root/faults/routed.py" \
  "tcp/10.213.8.1:7447" "$router" "$host_a" "$host_b" --cut 10 || status=1
exit "$status"
