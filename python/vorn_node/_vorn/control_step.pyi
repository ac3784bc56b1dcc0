"""Canonical control-step values over the flat Node payload model."""
from vorn_node._vorn import _PybindType

from collections.abc import Container, Mapping
from typing import ClassVar

from vorn_node.contract import FieldContract, PayloadContract
from vorn_node.message import Payload, Value


_ROBOT_COMMAND_FIELD: str
_ROBOT_COMMANDS: tuple[str, ...]

class ObservationStep(metaclass=_PybindType):
    """The inputs selected for one step of the Main Control Node."""
    STEP_ID_FIELD: ClassVar[str]
    __match_args__ = ("step_id", "inputs")
    def __init__(self, step_id: int, inputs: Mapping[str, Value]) -> None:
        """The observation `step_id` of `inputs`."""
    @property
    def step_id(self) -> int: ...
    @property
    def inputs(self) -> Mapping[str, Value]: ...
    def to_payload(self) -> Payload:
        """A new flat payload: "step_id", then the inputs in their order."""
    @classmethod
    def from_payload(cls, payload: Mapping[str, Value]) -> ObservationStep:
        """The observation that a flat payload describes."""
    @classmethod
    def payload_contract(cls, inputs: PayloadContract) -> PayloadContract:
        """The contract of the flat payload for the given inputs contract."""
    @classmethod
    def _metadata_fields(cls) -> set[str]:
        """The names of the control metadata fields."""
    def __eq__(self, other: object) -> bool:
        """Equal to a step of exactly the same type with equal fields."""
    def __hash__(self) -> int:
        """The hash of the fields."""
    def __repr__(self) -> str:
        """The type's name and each field."""

class TeleopRequest(metaclass=_PybindType):
    """One observation and whether Main selected this Teleop's previous action."""
    WAS_SELECTED_FIELD: ClassVar[str]
    __match_args__ = ("observation", "was_selected")
    def __init__(self, observation: ObservationStep, was_selected: bool) -> None:
        """A request carrying `observation`; `was_selected` tells whether Main chose this Teleop's last action."""
    @property
    def observation(self) -> ObservationStep: ...
    @property
    def was_selected(self) -> bool: ...
    def to_payload(self) -> Payload:
        """A new flat payload: the observation's, then "was_selected"."""
    @classmethod
    def from_payload(cls, payload: Mapping[str, Value]) -> TeleopRequest:
        """The teleoperation request that a flat payload describes."""
    @classmethod
    def payload_contract(cls, inputs: PayloadContract) -> PayloadContract:
        """The contract of the flat payload for the given inputs contract."""
    def __eq__(self, other: object) -> bool:
        """Equal to a step of exactly the same type with equal fields."""
    def __hash__(self) -> int:
        """The hash of the fields."""
    def __repr__(self) -> str:
        """The type's name and each field."""

class ActionResponse(metaclass=_PybindType):
    """A Policy or Teleop action proposal for one observation."""
    HAS_ACTION_FIELD: ClassVar[str]
    OBSERVATION_STEP_ID_FIELD: ClassVar[str]
    TAKEOVER_REQUESTED_FIELD: ClassVar[str]
    __match_args__ = ("observation_step_id", "action", "takeover_requested")
    def __init__(
        self,
        observation_step_id: int,
        action: Mapping[str, Value] | None,
        takeover_requested: bool = False,
    ) -> None:
        """The proposal for observation `observation_step_id`: its action, or None for none."""
    @property
    def observation_step_id(self) -> int: ...
    @property
    def action(self) -> Mapping[str, Value] | None: ...
    @property
    def takeover_requested(self) -> bool: ...
    def to_payload(self) -> Payload:
        """A new flat payload: the three control fields, then the action's fields."""
    @classmethod
    def from_payload(cls, payload: Mapping[str, Value]) -> ActionResponse:
        """The action response that a flat payload describes."""
    @classmethod
    def payload_contract(cls, action: PayloadContract) -> PayloadContract:
        """The contract of the flat payload for the given action contract."""
    @classmethod
    def _metadata_fields(cls) -> set[str]:
        """The names of the control metadata fields."""
    def __eq__(self, other: object) -> bool:
        """Equal to a step of exactly the same type with equal fields."""
    def __hash__(self) -> int:
        """The hash of the fields."""
    def __repr__(self) -> str:
        """The type's name and each field."""

class ControlStep(metaclass=_PybindType):
    """One Main-selected observation and the action dispatched with it, if any."""
    HAS_ACTION_FIELD: ClassVar[str]
    ACTION_SOURCE_FIELD: ClassVar[str]
    IS_INTERVENTION_FIELD: ClassVar[str]
    ACTION_PREFIX: ClassVar[str]
    __match_args__ = ("observation", "action", "action_source", "is_intervention")
    def __init__(
        self,
        observation: ObservationStep,
        action: Mapping[str, Value] | None = None,
        action_source: str | None = None,
        is_intervention: bool = False,
    ) -> None:
        """The step of `observation` with the action dispatched for it, if any."""
    @property
    def observation(self) -> ObservationStep: ...
    @property
    def action(self) -> Mapping[str, Value] | None: ...
    @property
    def action_source(self) -> str | None: ...
    @property
    def is_intervention(self) -> bool: ...
    @property
    def step_id(self) -> int: ...
    def to_payload(self) -> Payload:
        """A new flat payload: the observation's, the control fields, then the "action." fields."""
    @classmethod
    def from_payload(cls, payload: Mapping[str, Value]) -> ControlStep:
        """The step that a flat payload describes."""
    @classmethod
    def payload_contract(cls, inputs: PayloadContract, action: PayloadContract | None) -> PayloadContract:
        """The contract of the flat payload for the inputs and action contracts."""
    @classmethod
    def _metadata_fields(cls) -> set[str]:
        """The names of the control metadata fields."""
    def __eq__(self, other: object) -> bool:
        """Equal to a step of exactly the same type with equal fields."""
    def __hash__(self) -> int:
        """The hash of the fields."""
    def __repr__(self) -> str:
        """The type's name and each field."""

class RobotStep(metaclass=_PybindType):
    """A complete robot-only step supplied by an external control system."""
    __match_args__ = ("observation", "action", "action_source", "is_intervention")
    def __init__(
        self,
        observation: ObservationStep,
        action: Mapping[str, Value] | None = None,
        action_source: str | None = None,
        is_intervention: bool = False,
    ) -> None:
        """The step of `observation` with its action, if any, as an external control system supplies it."""
    @property
    def observation(self) -> ObservationStep: ...
    @property
    def action(self) -> Mapping[str, Value] | None: ...
    @property
    def action_source(self) -> str | None: ...
    @property
    def is_intervention(self) -> bool: ...
    @property
    def step_id(self) -> int: ...
    def to_payload(self) -> Payload:
        """A new flat payload: the observation's, the control fields, then the "action." fields."""
    @classmethod
    def from_payload(cls, payload: Mapping[str, Value]) -> RobotStep:
        """The step that a flat payload describes."""
    @classmethod
    def payload_contract(cls, inputs: PayloadContract, action: PayloadContract | None) -> PayloadContract:
        """The contract of the flat payload for the inputs and action contracts."""
    def __eq__(self, other: object) -> bool:
        """Equal to a step of exactly the same type with equal fields."""
    def __hash__(self) -> int:
        """The hash of the fields."""
    def __repr__(self) -> str:
        """The type's name and each field."""

def _freeze_data_fields(fields: Mapping[str, Value], reserved: Container[str]) -> Mapping[str, Value]: ...
def _extend_contract(contract: PayloadContract, metadata: Mapping[str, FieldContract]) -> PayloadContract: ...
def _required_value(payload: Mapping[str, Value], field: str) -> Value: ...
def _required_identifier(payload: Mapping[str, Value], field: str) -> int: ...
def _required_bool(payload: Mapping[str, Value], field: str) -> bool: ...
def _required_string(payload: Mapping[str, Value], field: str) -> str: ...
def _validate_identifier(field: str, value: object) -> None: ...
def _validate_bool(field: str, value: object) -> None: ...
def _data_fields(payload: Mapping[str, Value], metadata: Container[str]) -> dict[str, Value]: ...

def _robot_command_to_payload(value: str) -> Payload: ...
def _robot_command_from_payload(payload: Mapping[str, Value]) -> str: ...
def _robot_command_contract() -> PayloadContract: ...
def _robot_command_response_contract() -> PayloadContract: ...
