"""Canonical control-step values over the flat Node payload model."""

from vorn_node._vorn.control_step import (
    ObservationStep as ObservationStep,
    TeleopRequest as TeleopRequest,
    ActionResponse as ActionResponse,
    ControlStep as ControlStep,
    RobotStep as RobotStep,
    RobotCommand as RobotCommand,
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
)

__all__ = ["ActionResponse", "ControlStep", "ObservationStep", "RobotCommand", "RobotStep", "TeleopRequest"]
