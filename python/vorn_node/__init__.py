"""Public software development kit for implementing Vorn platform Nodes."""

import importlib.metadata as _metadata
import logging as _logging

# A library's loggers: where their records go is the application's choice.
_logging.getLogger("vorn_node").addHandler(_logging.NullHandler())

try:
    __version__: str = _metadata.version("vorn-node")
except _metadata.PackageNotFoundError:  # a build tree on the path, not an installed distribution
    __version__ = "0+unknown"

# The units in the extension's load order, each using those before it; vorn_node.testing loads when
# first imported.
from vorn_node.routing import REGISTRATION_KEY_PREFIX, data_key, node_key_prefix
from vorn_node.lifecycle import (
    Fault,
    InvalidLifecycleTransitionError,
    LifecycleState,
    NodeConfigurationError,
    NodeOperationError,
    NodeRuntimeError,
    NodeStatus,
)
from vorn_node.contract import (
    CommunicationPattern,
    FieldContract,
    PayloadContract,
    PortContract,
    PortDirection,
    TransportMode,
    ValueKind,
)
from vorn_node.message import AudioValue, ImageValue, MediaBuffer, Message, ReceivedMessage, TensorValue
from vorn_node import codec as codec
from vorn_node.transport import OverflowPolicy
from vorn_node.port import (
    CallbackInputPort,
    InputCallback,
    PayloadValidationError,
    PolledInputPort,
    PortError,
    PortNotBoundError,
    RequestClientPort,
    RequestHandler,
    RequestServerPort,
    StreamOutputPort,
)
from vorn_node.execution import PeriodicExecution, PeriodicExecutionStopTimeoutError
from vorn_node.node import EmptyConfig, Node, NodeDescription
from vorn_node import zenoh as zenoh
from vorn_node import control_queue as control_queue
from vorn_node.runtime import NodeRuntime
from vorn_node import control as control
from vorn_node import zenoh_probe as zenoh_probe
from vorn_node import zenoh_control as zenoh_control
from vorn_node.host import NodeConnectionConfig
from vorn_node.control_step import (
    ActionResponse,
    ControlStep,
    ObservationStep,
    RobotCommand,
    RobotStep,
    TeleopRequest,
)

__all__ = [
    "REGISTRATION_KEY_PREFIX",
    "ActionResponse",
    "AudioValue",
    "CallbackInputPort",
    "CommunicationPattern",
    "ControlStep",
    "EmptyConfig",
    "Fault",
    "FieldContract",
    "ImageValue",
    "InputCallback",
    "InvalidLifecycleTransitionError",
    "LifecycleState",
    "MediaBuffer",
    "Message",
    "Node",
    "NodeConfigurationError",
    "NodeConnectionConfig",
    "NodeDescription",
    "NodeOperationError",
    "NodeRuntime",
    "NodeRuntimeError",
    "NodeStatus",
    "ObservationStep",
    "OverflowPolicy",
    "PayloadContract",
    "PayloadValidationError",
    "PeriodicExecution",
    "PeriodicExecutionStopTimeoutError",
    "PolledInputPort",
    "PortContract",
    "PortDirection",
    "PortError",
    "PortNotBoundError",
    "ReceivedMessage",
    "RequestClientPort",
    "RequestHandler",
    "RequestServerPort",
    "RobotCommand",
    "RobotStep",
    "StreamOutputPort",
    "TeleopRequest",
    "TensorValue",
    "TransportMode",
    "ValueKind",
    "data_key",
    "node_key_prefix",
]
