"""Public software development kit for implementing Vorn platform Nodes."""

from vorn_node.message import AudioValue as AudioValue
from vorn_node.message import ImageValue as ImageValue
from vorn_node.message import MediaBuffer as MediaBuffer
from vorn_node.message import Message as Message
from vorn_node.message import ReceivedMessage as ReceivedMessage
from vorn_node.message import TensorValue as TensorValue
from vorn_node.routing import REGISTRATION_KEY_PREFIX as REGISTRATION_KEY_PREFIX
from vorn_node.routing import data_key as data_key
from vorn_node.routing import node_key_prefix as node_key_prefix

__all__: list[str]
