"""Demo: three Nodes in one process, connected by in-memory bindings and driven by NodeRuntime.

camera   publishes small images on its stream output "image".
detector takes every image on a callback input and answers "detect" requests with what it saw last.
planner  polls the newest image (a buffer of one, so older frames are dropped) and asks the detector.
"""

import sys
import threading
import time

import pydantic

from vorn_node import (
    EmptyConfig,
    FieldContract,
    ImageValue,
    Node,
    NodeRuntime,
    OverflowPolicy,
    PayloadContract,
    PolledInputPort,
    ReceivedMessage,
    RequestClientPort,
    StreamOutputPort,
    ValueKind,
)
from vorn_node.message import Payload
from vorn_node.testing import InMemoryRequest, InMemoryStream

DROP = OverflowPolicy.DROP_OLDEST
FRAME = PayloadContract(fields={"image": FieldContract(kind=ValueKind.IMAGE), "frame": FieldContract(kind=ValueKind.SCALAR)})
QUERY = PayloadContract(fields={"frame": FieldContract(kind=ValueKind.SCALAR)})
ANSWER = PayloadContract(
    fields={"frame": FieldContract(kind=ValueKind.SCALAR), "bar_column": FieldContract(kind=ValueKind.SCALAR)}
)
WIDTH, HEIGHT = 8, 4


def say(line: str) -> None:
    sys.stdout.write(line + "\n")  # one write per line: two Nodes' threads print at once


class CameraConfig(pydantic.BaseModel):
    frames: int = 12


def camera_node() -> tuple[Node[CameraConfig], StreamOutputPort, dict[str, int]]:
    settings: dict[str, int] = {}
    node = Node(config_type=CameraConfig, on_configure=lambda config: settings.update(frames=config.frames))
    return node, node.declare_stream_output("image", payload_contract=FRAME), settings


def detector_node() -> Node[EmptyConfig]:
    node = Node(config_type=EmptyConfig)
    last = {"frame": -1, "bar_column": -1}
    lock = threading.Lock()

    def on_image(message: ReceivedMessage) -> None:
        picture, frame = message.payload["image"], message.payload["frame"]
        assert isinstance(picture, ImageValue) and isinstance(frame, int)
        pixels = picture.data.to_bytes()
        column = pixels.index(255) // 3 % WIDTH
        with lock:
            last.update(frame=frame, bar_column=column)
        say(f"  detector  frame {frame:2d}: bar at column {column} "
            f"[{threading.current_thread().name}]")

    def detect(request: Payload) -> Payload:
        with lock:
            return dict(last)

    node.declare_callback_input("image", payload_contract=FRAME, capacity=4, overflow=DROP, callback=on_image)
    node.declare_request_server("detect", request=QUERY, response=ANSWER, handler=detect)
    return node


def planner_node() -> tuple[Node[EmptyConfig], PolledInputPort, RequestClientPort]:
    node = Node(config_type=EmptyConfig)
    image = node.declare_polled_input("image", payload_contract=FRAME, capacity=1, overflow=DROP)
    detect = node.declare_request_client("detect", request=QUERY, response=ANSWER)
    return node, image, detect


def image(frame: int) -> ImageValue:
    # A bright bar that moves one column per frame.
    rows = bytes(255 if x == frame % WIDTH else 0 for x in range(WIDTH) for _ in range(3))
    return ImageValue.from_bytes(rows * HEIGHT, encoding="rgb24", width=WIDTH, height=HEIGHT)


def main() -> None:
    camera, camera_out, settings = camera_node()
    detector = detector_node()
    planner, planner_in, planner_ask = planner_node()
    runtimes = {name: NodeRuntime(node) for name, node in
                (("camera", camera), ("detector", detector), ("planner", planner))}

    images, detections = InMemoryStream(), InMemoryRequest()
    config = runtimes["camera"].configure({"frames": 12})
    print("camera ports:", list(config.port_contracts))
    runtimes["detector"].configure({})
    runtimes["planner"].configure({})
    runtimes["detector"].start({"image": images.callback_input_binding(), "detect": detections.server_binding()})
    runtimes["planner"].start({"image": images.polled_input_binding(), "detect": detections.client_binding()})
    runtimes["camera"].start({"image": images.output_binding()})
    print("all active:", {name: rt.status.lifecycle.value for name, rt in runtimes.items()})

    for frame in range(settings["frames"]):
        camera_out.publish(timestamp_ns=time.monotonic_ns(), payload={"image": image(frame), "frame": frame})
        if frame % 4 == 3:  # the planner looks now and then: only the newest frame is waiting
            seen = planner_in.poll_next()
            assert seen is not None
            answer = planner_ask.request({"frame": seen.payload["frame"]}, timeout_s=1.0)
            say(f"  planner   polled frame {seen.payload['frame']:2d} "
                f"(dropped so far: {planner_in.dropped_count}); detector says {answer}")
        time.sleep(0.005)

    runtimes["detector"].stop()  # unbinds: its callback input drains, its request server goes away
    try:
        planner_ask.request({"frame": 0}, timeout_s=1.0)
    except RuntimeError as error:
        print("planner asks a stopped detector:", error)
    for name in ("camera", "planner", "detector"):
        runtimes[name].shutdown()
    print("all finalized:", {name: rt.status.lifecycle.value for name, rt in runtimes.items()})


if __name__ == "__main__":
    main()
