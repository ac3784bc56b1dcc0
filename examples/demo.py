"""Demo: builds the kit's core vocabulary (contracts, messages, media) and prints it."""

import vorn_node
from vorn_node import (
    FieldContract,
    ImageValue,
    Message,
    PayloadContract,
    PortDirection,
    TensorValue,
    TransportMode,
    ValueKind,
)
from vorn_node.contract import request_contract, stream_contract


def main() -> None:
    print("registration key prefix:", vorn_node.REGISTRATION_KEY_PREFIX)
    print("node key prefix:", vorn_node.node_key_prefix("camera_1"))
    print("data key:", vorn_node.data_key("camera_1", "image"))

    frame = PayloadContract(
        fields={
            "image": FieldContract(kind=ValueKind.IMAGE),
            "exposure_ms": FieldContract(kind=ValueKind.SCALAR),
            "depth": FieldContract(kind=ValueKind.TENSOR, dtype="float32", shape=(None, 3), required=False),
        }
    )
    camera_out = stream_contract(PortDirection.OUTPUT, frame, transport=TransportMode.ZENOH_SHARED_MEMORY)
    detect = request_contract(
        PortDirection.REQUEST_SERVER,
        PayloadContract(fields={"image": FieldContract(kind=ValueKind.IMAGE)}),
        PayloadContract(fields={"count": FieldContract(kind=ValueKind.SCALAR)}),
    )
    print("camera output contract:", camera_out)
    print("detector request contract:", detect)
    print("detector input is served by the camera:",
          detect.request.is_subset_of(camera_out.payload))

    image = ImageValue.from_bytes(bytes(4 * 2 * 3), encoding="rgb24", width=4, height=2)
    message = Message(timestamp_ns=1_000, sequence=0,
                      payload={"image": image, "exposure_ms": 8.5})
    print("message:", message)
    print("image bytes:", image.data.byte_size)
    try:
        import numpy as np
    except ImportError:
        print("numpy is not installed; array conversions skipped")
        return
    tensor = TensorValue.from_numpy(np.arange(6, dtype=">f4").reshape(2, 3))
    print("tensor:", tensor.dtype, tensor.shape, tensor.to_numpy().tolist())


if __name__ == "__main__":
    main()
