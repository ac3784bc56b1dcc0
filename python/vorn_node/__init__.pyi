"""Public software development kit for implementing Vorn platform Nodes."""

from vorn_node.execution import PeriodicExecution as PeriodicExecution
from vorn_node.execution import PeriodicExecutionStopTimeoutError as PeriodicExecutionStopTimeoutError
from vorn_node.host import NodeConnectionConfig as NodeConnectionConfig
from vorn_node.routing import REGISTRATION_KEY_PREFIX as REGISTRATION_KEY_PREFIX
from vorn_node.routing import data_key as data_key
from vorn_node.routing import node_key_prefix as node_key_prefix

__all__: list[str]
