"""Public software development kit for implementing Vorn platform Nodes."""

from vorn_node.contract import CommunicationPattern as CommunicationPattern
from vorn_node.contract import FieldContract as FieldContract
from vorn_node.contract import PayloadContract as PayloadContract
from vorn_node.contract import PortContract as PortContract
from vorn_node.contract import PortDirection as PortDirection
from vorn_node.contract import TransportMode as TransportMode
from vorn_node.contract import ValueKind as ValueKind
from vorn_node.control_step import ActionResponse as ActionResponse
from vorn_node.control_step import ControlStep as ControlStep
from vorn_node.control_step import ObservationStep as ObservationStep
from vorn_node.control_step import RobotCommand as RobotCommand
from vorn_node.control_step import RobotStep as RobotStep
from vorn_node.control_step import TeleopRequest as TeleopRequest
from vorn_node.execution import PeriodicExecution as PeriodicExecution
from vorn_node.execution import PeriodicExecutionStopTimeoutError as PeriodicExecutionStopTimeoutError
from vorn_node.host import NodeConnectionConfig as NodeConnectionConfig
from vorn_node.lifecycle import Fault as Fault
from vorn_node.lifecycle import InvalidLifecycleTransitionError as InvalidLifecycleTransitionError
from vorn_node.lifecycle import LifecycleState as LifecycleState
from vorn_node.lifecycle import NodeConfigurationError as NodeConfigurationError
from vorn_node.lifecycle import NodeOperationError as NodeOperationError
from vorn_node.lifecycle import NodeRuntimeError as NodeRuntimeError
from vorn_node.lifecycle import NodeStatus as NodeStatus
from vorn_node.message import AudioValue as AudioValue
from vorn_node.message import ImageValue as ImageValue
from vorn_node.message import MediaBuffer as MediaBuffer
from vorn_node.message import Message as Message
from vorn_node.message import ReceivedMessage as ReceivedMessage
from vorn_node.message import TensorValue as TensorValue
from vorn_node.port import CallbackInputPort as CallbackInputPort
from vorn_node.port import InputCallback as InputCallback
from vorn_node.port import PayloadValidationError as PayloadValidationError
from vorn_node.port import PolledInputPort as PolledInputPort
from vorn_node.port import PortError as PortError
from vorn_node.port import PortNotBoundError as PortNotBoundError
from vorn_node.port import RequestClientPort as RequestClientPort
from vorn_node.port import RequestHandler as RequestHandler
from vorn_node.port import RequestServerPort as RequestServerPort
from vorn_node.port import StreamOutputPort as StreamOutputPort
from vorn_node.routing import REGISTRATION_KEY_PREFIX as REGISTRATION_KEY_PREFIX
from vorn_node.routing import data_key as data_key
from vorn_node.routing import node_key_prefix as node_key_prefix
from vorn_node.transport import OverflowPolicy as OverflowPolicy

__all__: list[str]
