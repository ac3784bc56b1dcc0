"""Cost of moving one payload across the Python boundary, next to a plain dict copy.

Run: PYTHONPATH=build/pkg .venv/bin/python bench/message_bench.py

The round trip converts a payload to the engine's form and back, as a publish followed by an
in-process delivery does; values made by Python come back as the same objects, so the cost should
stay flat in the size of tensor and image bytes. The rebuilt case wraps engine-made values (what a
decoded message costs to hand to Python) and includes one copy of their bytes.
"""

import timeit

import numpy as np

from vorn_node import message as m
from vorn_node.message import ImageValue, Message, TensorValue


def per_call(call, seconds=0.3):
    number, elapsed = 1, 0.0
    while elapsed < seconds:
        number *= 2
        elapsed = timeit.timeit(call, number=number)
    return elapsed / number * 1e6


def main():
    scalars = {"x": 1.5, "y": 2, "ok": True, "name": "camera"}
    media = dict(
        scalars,
        pose=TensorValue.from_numpy(np.ones((4, 4), "f8")),
        frame=ImageValue.from_bytes(bytes(640 * 480 * 3), encoding="rgb24", width=640, height=480),
    )
    rows = [
        ("dict copy of 6 fields (baseline)", lambda: dict(media)),
        ("round trip, 4 scalars", lambda: m._roundtrip_payload(scalars)),
        ("round trip, 4 scalars + tensor + 921 kB image", lambda: m._roundtrip_payload(media)),
        ("round trip of a Message", lambda: m._roundtrip_message(Message(1, 2, media))),
        ("rebuilt by the engine (copies the bytes)", lambda: m._rebuilt_payload(media)),
    ]
    for name, call in rows:
        print(f"{name:50s} {per_call(call):9.2f} us")


if __name__ == "__main__":
    main()
