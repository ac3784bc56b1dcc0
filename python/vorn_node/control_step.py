"""Canonical control-step values over the flat Node payload model."""

import enum as _enum
from typing import Any as _Any

from vorn_node._vorn.control_step import (
    ObservationStep as ObservationStep,
    TeleopRequest as TeleopRequest,
    ActionResponse as ActionResponse,
    ControlStep as ControlStep,
    RobotStep as RobotStep,
    _ROBOT_COMMAND_FIELD as _ROBOT_COMMAND_FIELD,
    _freeze_data_fields as _freeze_data_fields,
    _extend_contract as _extend_contract,
    _required_value as _required_value,
    _required_identifier as _required_identifier,
    _required_bool as _required_bool,
    _required_string as _required_string,
    _validate_identifier as _validate_identifier,
    _validate_bool as _validate_bool,
    _data_fields as _data_fields,
    _robot_command_contract as _robot_command_contract,
    _robot_command_from_payload as _robot_command_from_payload,
    _robot_command_response_contract as _robot_command_response_contract,
    _robot_command_to_payload as _robot_command_to_payload,
    _ROBOT_COMMANDS as _ROBOT_COMMANDS,
)
from vorn_node.contract import PayloadContract as _PayloadContract
from vorn_node.message import Payload as _Payload


class RobotCommand(str, _enum.Enum):
    """A sparse operational command that Main sends to Robot and Teleop Nodes."""

    HOME = "home"

    def to_payload(self) -> _Payload:
        """The request payload: the one field "command" with this command's value."""
        return _robot_command_to_payload(self.value)

    @classmethod
    def from_payload(cls, payload: _Any) -> "RobotCommand":
        """The command named by the payload's "command" field."""
        return cls(_robot_command_from_payload(payload))

    @classmethod
    def payload_contract(cls) -> _PayloadContract:
        """The request contract: one required string field "command"."""
        return _robot_command_contract()

    @classmethod
    def response_contract(cls) -> _PayloadContract:
        """The reply contract: no fields; a reply means the command completed."""
        return _robot_command_response_contract()


# The engine's commands are these members: a build whose two lists differ refuses to load.
if {(name, member.value) for name, member in RobotCommand.__members__.items()} != {
    (value.upper(), value) for value in _ROBOT_COMMANDS
} or len(RobotCommand.__members__) != len(_ROBOT_COMMANDS):
    raise ImportError("vorn_node.control_step.RobotCommand does not match the engine's robot commands")


__all__ = ["ActionResponse", "ControlStep", "ObservationStep", "RobotCommand", "RobotStep", "TeleopRequest"]
