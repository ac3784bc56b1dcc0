"""Public Node base class for Vorn platform applications."""

import dataclasses as _dataclasses
import types as _types
import typing as _typing
from collections.abc import Callable as _Callable
from collections.abc import Mapping as _Mapping
from typing import TYPE_CHECKING as _TYPE_CHECKING
from typing import Any as _Any
from typing import Generic as _Generic
from typing import Self as _Self
from typing import TypeAlias as _TypeAlias
from typing import TypeVar as _TypeVar

import pydantic as _pydantic

from vorn_node._vorn.node import _create_host as _create_host
from vorn_node._vorn.node import _EngineLock as _EngineLock
from vorn_node._vorn.node import _NodeEngine as _NodeEngine
from vorn_node.contract import PayloadContract as _PayloadContract
from vorn_node.contract import PortContract as _PortContract
from vorn_node.contract import TransportMode as _TransportMode
from vorn_node.lifecycle import NodeStatus as _NodeStatus
from vorn_node.message import Payload as _Payload
from vorn_node.message import ReceivedMessage as _ReceivedMessage
from vorn_node.port import CallbackInputPort as _CallbackInputPort
from vorn_node.port import InputCallback as _InputCallback
from vorn_node.port import PolledInputPort as _PolledInputPort
from vorn_node.port import Port as _Port
from vorn_node.port import RequestClientPort as _RequestClientPort
from vorn_node.port import RequestHandler as _RequestHandler
from vorn_node.port import RequestServerPort as _RequestServerPort
from vorn_node.port import StreamOutputPort as _StreamOutputPort
from vorn_node.transport import OverflowPolicy as _OverflowPolicy

if _TYPE_CHECKING:
    from vorn_node.host import NodeConnectionConfig as _NodeConnectionConfig

ConfigT = _TypeVar("ConfigT", bound=_pydantic.BaseModel)

FaultReporter: _TypeAlias = _Callable[[str, str], None]

_AUTO = _TransportMode.AUTO


def _schema_without_description(schema: dict[str, _Any], cls: type) -> None:
    # EmptyConfig's docstring is for help(); its configuration schema stays without a description.
    if cls is EmptyConfig:
        schema.pop("description", None)


class EmptyConfig(_pydantic.BaseModel):
    """The configuration of a Node that takes no settings: an empty object, and nothing else."""

    model_config = _pydantic.ConfigDict(extra="forbid", json_schema_extra=_schema_without_description)


@_dataclasses.dataclass(frozen=True)
class NodeDescription:
    """The JSON schema of a Node's configuration type and its port contracts by port name."""

    config_schema: dict[str, _typing.Any]
    port_contracts: dict[str, _PortContract]


class Node(_Generic[ConfigT]):
    """Base class of an application's Node: configuration type, lifecycle callbacks and ports."""

    config_type: type[ConfigT]
    _configure_callback: _Callable[[ConfigT], object] | None
    _start_callback: _Callable[[], object] | None
    _stop_callback: _Callable[[], object] | None
    _reset_fault_callback: _Callable[[], object] | None
    _shutdown_callback: _Callable[[], object] | None
    _ports: dict[str, _Port]
    _callback_execution_lock: _EngineLock
    _request_execution_lock: _EngineLock
    _fault_reporter: FaultReporter | None
    _host: _Any

    def __init__(
        self,
        *,
        config_type: type[ConfigT],
        on_configure: _Callable[[ConfigT], object] | None = None,
        on_start: _Callable[[], object] | None = None,
        on_stop: _Callable[[], object] | None = None,
        on_reset_fault: _Callable[[], object] | None = None,
        on_shutdown: _Callable[[], object] | None = None,
    ) -> None:
        self.config_type = config_type
        self._configure_callback = on_configure
        self._start_callback = on_start
        self._stop_callback = on_stop
        self._reset_fault_callback = on_reset_fault
        self._shutdown_callback = on_shutdown
        self._ports = {}
        engine = _NodeEngine(self)
        self._vorn_engine = engine
        self._callback_execution_lock = engine.callback_execution_lock
        self._request_execution_lock = engine.request_execution_lock
        self._fault_reporter = None
        self._host = None

    @property
    def is_running(self) -> bool:
        """Whether the Node's connection runs: started, not closed, its worker alive."""
        host = self._host
        return False if host is None else bool(host.is_running)

    def start(self, *, node_id: str, connection: "_NodeConnectionConfig") -> None:
        """Start the Node's Vorn connection; registration goes on in the background.

        A started Node keeps the process alive until it is closed: close it on every way out (a
        try/finally around the control loop, or a with-block around the Node).
        """
        if self._host is None:
            self._host = _create_host(self, node_id, connection)
        self._host.start()

    @property
    def status(self) -> _NodeStatus:
        """A snapshot of the Node's current status."""
        status: _NodeStatus = self._require_host().status
        return status

    def process_control(self, *, timeout_s: float = 0.0) -> bool:
        """Run at most one pending control operation on this thread; return whether one ran."""
        ran: bool = self._require_host().process_control(timeout_s=timeout_s)
        return ran

    def shutdown(self) -> None:
        """Run the composite lifecycle shutdown on this thread."""
        self._require_host().shutdown()

    def close(self) -> None:
        """Close the Node's Vorn connection without running any lifecycle callback."""
        self._require_host().close()

    def __enter__(self) -> _Self:
        """Return this Node; leaving the block closes it if it was started."""
        return self

    def __exit__(self, *exc: object) -> None:
        """Close the Node if it was started; an exception in the block goes on."""
        # A started Node keeps the process alive until it is closed: leaving the block closes it.
        host = self._host
        if host is not None and host._started:
            host.close()

    @property
    def ports(self) -> _Mapping[str, _Port]:
        """The Node's ports by name, in declaration order (a read-only live view)."""
        return _types.MappingProxyType(self._ports)

    @property
    def status_metrics(self) -> dict[str, int | float]:
        """Numeric facts that each status of the Node carries; override to provide some."""
        return {}

    def describe(self) -> NodeDescription:
        """The configuration schema and each port's current contract."""
        return self._vorn_engine.describe()

    def declare_polled_input(
        self,
        name: str,
        *,
        payload_contract: _PayloadContract,
        capacity: int,
        overflow: _OverflowPolicy,
        transport: _TransportMode = _AUTO,
    ) -> _PolledInputPort:
        """Declare a stream input that the Node polls, queueing at most `capacity` messages.

        Raises ValueError for a name another port of the Node already has.
        """
        port = self._vorn_engine.polled_input(name, payload_contract, capacity, overflow, transport)
        self._add_port(port)
        return port

    def declare_callback_input(
        self,
        name: str,
        *,
        payload_contract: _PayloadContract,
        capacity: int,
        overflow: _OverflowPolicy,
        transport: _TransportMode = _AUTO,
        callback: _InputCallback,
    ) -> _CallbackInputPort:
        """Declare a stream input whose messages go to `callback`, at most `capacity` waiting.

        Raises ValueError for a name another port of the Node already has.
        """
        port = self._vorn_engine.callback_input(name, payload_contract, capacity, overflow, transport, callback)
        self._add_port(port)
        return port

    def declare_stream_output(
        self, name: str, *, payload_contract: _PayloadContract, transport: _TransportMode = _AUTO
    ) -> _StreamOutputPort:
        """Declare a stream output whose payloads meet `payload_contract`.

        Raises ValueError for a name another port of the Node already has.
        """
        port = self._vorn_engine.stream_output(name, payload_contract, transport)
        self._add_port(port)
        return port

    def declare_request_client(
        self,
        name: str,
        *,
        request: _PayloadContract,
        response: _PayloadContract,
        request_transport: _TransportMode = _AUTO,
        response_transport: _TransportMode = _AUTO,
    ) -> _RequestClientPort:
        """Declare a request client: requests meet `request`, replies `response`.

        Raises ValueError for a name another port of the Node already has.
        """
        port = self._vorn_engine.request_client(name, request, response, request_transport, response_transport)
        self._add_port(port)
        return port

    def declare_request_server(
        self,
        name: str,
        *,
        request: _PayloadContract,
        response: _PayloadContract,
        request_transport: _TransportMode = _AUTO,
        response_transport: _TransportMode = _AUTO,
        handler: _RequestHandler,
    ) -> _RequestServerPort:
        """Declare a request server whose `handler` answers each request.

        Raises ValueError for a name another port of the Node already has.
        """
        port = self._vorn_engine.request_server(
            name, request, response, handler, request_transport, response_transport
        )
        self._add_port(port)
        return port

    def _add_port(self, port: _Port) -> None:
        self._vorn_engine.add_port(port)
        self._ports[port.name] = port

    def _dispatch_callback(self, callback: _InputCallback, message: _ReceivedMessage) -> None:
        self._vorn_engine.dispatch_callback(callback, message)

    def _dispatch_request(self, handler: _RequestHandler, payload: _Payload) -> _Payload:
        return self._vorn_engine.dispatch_request(handler, payload)

    def report_fault(self, code: str, message: str) -> None:
        """Report a domain execution fault to the runtime that drives this Node."""
        self._vorn_engine.report_fault(code, message)

    def _attach_fault_reporter(self, reporter: FaultReporter) -> None:
        self._vorn_engine.attach_fault_reporter(reporter)
        self._fault_reporter = reporter

    def _require_host(self) -> _Any:
        host = self._host
        if host is None:
            raise RuntimeError("Node is not started")
        return host
