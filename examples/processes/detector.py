"""A detector Node in a process of its own: finds the bright band in each frame that arrives on its
callback input "frames" and reports what it saw as status metrics.

    python detector.py <vorn endpoint> <node id>

Frames are delivered on the input's own delivery thread; the main thread only runs the control
operations. The Orchestrator reads the counters from the Node's status publications.
"""

import os
import sys
import threading

import pydantic

from vorn_node import ImageValue, Node, NodeConnectionConfig, OverflowPolicy, ReceivedMessage

from frames import FRAME, band_row, find_band, stop_on_signals


class DetectorConfig(pydantic.BaseModel):
    threshold: int = pydantic.Field(default=128, ge=0, le=255)


class Detector(Node[DetectorConfig]):
    def __init__(self) -> None:
        super().__init__(config_type=DetectorConfig, on_configure=self.configure)
        self.threshold = 128
        self._lock = threading.Lock()  # the counters are written on the delivery thread
        self._frames = 0
        self._hits = 0
        self._latency_ns = 0
        # Four frames of room: a slow frame drops the oldest instead of delaying the newest.
        self.input = self.declare_callback_input(
            "frames", payload_contract=FRAME, capacity=4, overflow=OverflowPolicy.DROP_OLDEST, callback=self.on_frame)

    def configure(self, config: DetectorConfig) -> None:
        self.threshold = config.threshold

    def on_frame(self, message: ReceivedMessage) -> None:
        image, frame_id = message.payload["image"], message.payload["frame_id"]
        # The contract says image and scalar; the types say which.
        if not isinstance(image, ImageValue) or not isinstance(frame_id, int):
            raise TypeError("frame without a picture or a frame number")
        found = find_band(image, self.threshold)
        with self._lock:
            self._frames += 1
            self._hits += found == band_row(frame_id, image.height)
            # Both stamps are on the monotonic clock, which every process of this machine shares.
            self._latency_ns = message.received_at_ns - message.timestamp_ns

    @property
    def status_metrics(self) -> dict[str, int | float]:
        # Read under the runtime's status lock on whichever thread asks: keep it short.
        with self._lock:
            return {"frames": self._frames, "hits": self._hits, "dropped": self.input.dropped_count,
                    "latency_ms": round(self._latency_ns / 1e6, 3)}


def main() -> int:
    endpoint, node_id = sys.argv[1], sys.argv[2]
    stop = stop_on_signals()
    parent = os.getppid()
    detector = Detector()
    detector.start(node_id=node_id, connection=NodeConnectionConfig(vorn_endpoint=endpoint, status_period_ms=200))
    try:
        while detector.is_running and not stop.is_set() and os.getppid() == parent:
            detector.process_control(timeout_s=0.1)
    finally:
        detector.close()
    print(f"{node_id}: closed after {detector.status_metrics['frames']} frames", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
