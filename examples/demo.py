"""Demo: builds the kit's core vocabulary and prints it."""

import vorn_node


def main() -> None:
    print("registration key prefix:", vorn_node.REGISTRATION_KEY_PREFIX)
    print("node key prefix:", vorn_node.node_key_prefix("camera_1"))
    print("data key:", vorn_node.data_key("camera_1", "image"))


if __name__ == "__main__":
    main()
