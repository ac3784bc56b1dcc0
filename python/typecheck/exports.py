"""Checked by mypy in scripts/test.sh: every name the root exports has its real type, none is Any."""

from collections.abc import Callable, Mapping
from typing import assert_type

from vorn_node import *  # noqa: F403

assert_type(ActionResponse, type[ActionResponse])
assert_type(AudioValue, type[AudioValue])
assert_type(CallbackInputPort, type[CallbackInputPort])
assert_type(CommunicationPattern, type[CommunicationPattern])
assert_type(ControlStep, type[ControlStep])
assert_type(EmptyConfig, type[EmptyConfig])
assert_type(Fault, type[Fault])
assert_type(FieldContract, type[FieldContract])
assert_type(ImageValue, type[ImageValue])
assert_type(InvalidLifecycleTransitionError, type[InvalidLifecycleTransitionError])
assert_type(LifecycleState, type[LifecycleState])
assert_type(MediaBuffer, type[MediaBuffer])
assert_type(Message, type[Message])
assert_type(NodeConfigurationError, type[NodeConfigurationError])
assert_type(NodeConnectionConfig, type[NodeConnectionConfig])
assert_type(NodeDescription, type[NodeDescription])
assert_type(NodeOperationError, type[NodeOperationError])
assert_type(NodeRuntimeError, type[NodeRuntimeError])
assert_type(NodeStatus, type[NodeStatus])
assert_type(ObservationStep, type[ObservationStep])
assert_type(OverflowPolicy, type[OverflowPolicy])
assert_type(PayloadContract, type[PayloadContract])
assert_type(PayloadValidationError, type[PayloadValidationError])
assert_type(PeriodicExecution, type[PeriodicExecution])
assert_type(PeriodicExecutionStopTimeoutError, type[PeriodicExecutionStopTimeoutError])
assert_type(PolledInputPort, type[PolledInputPort])
assert_type(PortContract, type[PortContract])
assert_type(PortDirection, type[PortDirection])
assert_type(PortError, type[PortError])
assert_type(PortNotBoundError, type[PortNotBoundError])
assert_type(ReceivedMessage, type[ReceivedMessage])
assert_type(RequestClientPort, type[RequestClientPort])
assert_type(RequestServerPort, type[RequestServerPort])
assert_type(RobotCommand, type[RobotCommand])
assert_type(RobotStep, type[RobotStep])
assert_type(StreamOutputPort, type[StreamOutputPort])
assert_type(TeleopRequest, type[TeleopRequest])
assert_type(TensorValue, type[TensorValue])
assert_type(TransportMode, type[TransportMode])
assert_type(ValueKind, type[ValueKind])
assert_type(REGISTRATION_KEY_PREFIX, str)
assert_type(data_key("robot", "image"), str)
assert_type(node_key_prefix("robot"), str)


def callbacks(callback: InputCallback, handler: RequestHandler) -> None:
    assert_type(callback, Callable[[ReceivedMessage], None])
    # A handler may answer with any mapping, a dict built apart included.
    assert_type(handler, Callable[[dict[str, bool | int | float | str | TensorValue | ImageValue | AudioValue]],
                                  Mapping[str, bool | int | float | str | TensorValue | ImageValue | AudioValue]])


def generics(node: Node[EmptyConfig], runtime: NodeRuntime[EmptyConfig]) -> None:
    assert_type(node.config_type, type[EmptyConfig])
    assert_type(runtime.node, Node[EmptyConfig])
