"""Cost of validate-and-publish of a 10-field payload through an unconnected output binding, from Python.

Run with the built package on the path: PYTHONPATH=build/pkg python bench/port_bench.py [iterations]
"""

import sys
import time

from vorn_node import FieldContract, PayloadContract, PortDirection, StreamOutputPort, TensorValue, ValueKind
from vorn_node.transport import unconnected_provider_binding


def main() -> None:
    iterations = int(sys.argv[1]) if len(sys.argv) > 1 else 200_000
    fields = {
        "x": FieldContract(kind=ValueKind.SCALAR),
        "y": FieldContract(kind=ValueKind.SCALAR),
        "z": FieldContract(kind=ValueKind.SCALAR),
        "count": FieldContract(kind=ValueKind.SCALAR),
        "enabled": FieldContract(kind=ValueKind.BOOL),
        "stale": FieldContract(kind=ValueKind.BOOL),
        "frame": FieldContract(kind=ValueKind.STRING),
        "label": FieldContract(kind=ValueKind.STRING),
        "pose": FieldContract(kind=ValueKind.TENSOR, dtype="float32", shape=(7,)),
        "note": FieldContract(kind=ValueKind.STRING, required=False),
    }
    payload = {
        "x": 1.5,
        "y": -2.0,
        "z": 0.25,
        "count": 42,
        "enabled": True,
        "stale": False,
        "frame": "base_link",
        "label": "gripper",
        "pose": TensorValue("float32", (7,), memoryview(bytes(28)).toreadonly()),
        "note": "ok",
    }
    port = StreamOutputPort("pose_out", PayloadContract(fields=fields))
    port.bind(unconnected_provider_binding(PortDirection.OUTPUT))

    publish = port.publish
    for i in range(iterations // 10):
        publish(timestamp_ns=i, payload=payload)
    start = time.perf_counter_ns()
    for i in range(iterations):
        publish(timestamp_ns=i, payload=payload)
    elapsed = time.perf_counter_ns() - start
    print(f"validate + publish from Python: {elapsed / iterations:8.1f} ns/message ({iterations} messages)")


if __name__ == "__main__":
    main()
