"""A camera-like source Node in a process of its own: publishes mono8 frames on its output "frames"
at the configured rate while active.

    python camera.py <vorn endpoint> <node id>

The application thread is the main thread: it runs the control operations (process_control) and
publishes between them. The Node runs until the Orchestrator shuts it down, the process is asked to
end (SIGTERM, Ctrl-C), or the process that started it goes away.
"""

import os
import sys
import time

import pydantic

from vorn_node import Node, NodeConnectionConfig

from frames import FRAME, draw, stop_on_signals


class CameraConfig(pydantic.BaseModel):
    rate_hz: float = pydantic.Field(default=30.0, gt=0.0, le=1000.0)
    width: int = pydantic.Field(default=160, gt=0)
    height: int = pydantic.Field(default=120, gt=16)


class Camera:
    def __init__(self) -> None:
        self.config = CameraConfig()
        self.active = False
        self.next_frame = 0.0
        self.frame_id = 0
        self.node = Node(config_type=CameraConfig, on_configure=self.configure,
                         on_start=self.start, on_stop=self.stop)
        self.frames = self.node.declare_stream_output("frames", payload_contract=FRAME)

    # The lifecycle callbacks run inside process_control, on the same thread that publishes, so
    # `active` needs no lock.
    def configure(self, config: CameraConfig) -> None:
        self.config = config

    def start(self) -> None:
        self.active = True
        self.next_frame = time.monotonic()

    def stop(self) -> None:
        self.active = False

    def step(self) -> None:
        """One turn of the application thread: wait for a control operation until the next frame
        is due, then publish it if still active."""
        wait = max(0.0, self.next_frame - time.monotonic()) if self.active else 0.1
        if self.node.process_control(timeout_s=min(wait, 0.1)) or not self.active:
            return
        if time.monotonic() < self.next_frame:
            return
        image = draw(self.frame_id, self.config.width, self.config.height)
        # A monotonic timestamp: the receiver stamps received_at_ns on the same clock.
        self.frames.publish(timestamp_ns=time.monotonic_ns(), payload={"image": image, "frame_id": self.frame_id})
        self.frame_id += 1
        # Late frames are skipped rather than sent in a burst.
        self.next_frame = max(self.next_frame + 1.0 / self.config.rate_hz, time.monotonic())


def main() -> int:
    endpoint, node_id = sys.argv[1], sys.argv[2]
    stop = stop_on_signals()
    parent = os.getppid()
    camera = Camera()
    camera.node.start(node_id=node_id, connection=NodeConnectionConfig(vorn_endpoint=endpoint, status_period_ms=200))
    try:
        while camera.node.is_running and not stop.is_set() and os.getppid() == parent:
            camera.step()
    finally:
        # The host's worker thread is not a daemon: without close the process would not end.
        camera.node.close()
    print(f"{node_id}: closed after {camera.frame_id} frames", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
