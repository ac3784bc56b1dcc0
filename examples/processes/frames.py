"""What the camera and the detector share: the contract of one frame, the picture in it, and how a
Node program learns that it should end."""

import signal
import threading
import types

from vorn_node import FieldContract, ImageValue, PayloadContract, ValueKind

FRAME = PayloadContract(fields={
    "image": FieldContract(kind=ValueKind.IMAGE),
    "frame_id": FieldContract(kind=ValueKind.SCALAR),
})

BACKGROUND = 16
BAND = 240
BAND_ROWS = 8


def band_row(frame_id: int, height: int) -> int:
    """Where the bright band of a frame starts: it moves down two rows a frame."""
    return (frame_id * 2) % (height - BAND_ROWS)


def draw(frame_id: int, width: int, height: int) -> ImageValue:
    """A mono8 picture: dark, with a bright horizontal band at band_row."""
    top = band_row(frame_id, height)
    dark = bytes([BACKGROUND]) * width
    bright = bytes([BAND]) * width
    rows = (bright if top <= row < top + BAND_ROWS else dark for row in range(height))
    return ImageValue.from_bytes(b"".join(rows), encoding="mono8", width=width, height=height)


def find_band(image: ImageValue, threshold: int) -> int | None:
    """The first row whose first pixel is brighter than threshold, or None."""
    data = image.to_bytes()
    for row in range(image.height):
        if data[row * image.width] > threshold:
            return row
    return None


def stop_on_signals() -> threading.Event:
    """An event set by SIGTERM or SIGINT: the Node program's loop ends and closes its Node."""
    stop = threading.Event()

    def handle(signum: int, frame: types.FrameType | None) -> None:
        stop.set()

    signal.signal(signal.SIGTERM, handle)
    signal.signal(signal.SIGINT, handle)
    return stop
