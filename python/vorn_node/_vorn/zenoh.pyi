"""Zenoh-backed data plane for Node Graph streams and requests."""
import sys
from typing import Never, Self

from vorn_node._vorn import _PybindType

from collections.abc import Callable, Mapping

import zenoh
import zenoh.shm

from vorn_node.codec import EncodedSharedMemoryEnvelope
from vorn_node.contract import TransportMode
from vorn_node.message import Message, Payload, Value
from vorn_node.transport import MessageReceiver, ReceiveBufferPolicy, RequestReceiver
from vorn_node.zenoh import (
    DispatchFailureReporter,
    WireMessageReceiver,
    WireReplyCompleted,
    WireRequestReceiver,
    ZenohShmStreamProfile,
    _QueryPayload,
)

class ZenohBindingError(RuntimeError):
    """Misuse or failure of a Zenoh transport object."""
class ZenohShmError(ZenohBindingError):
    """Root of the Zenoh shared-memory failures."""
class ZenohShmProviderError(ZenohShmError):
    """A shared-memory provider cannot be used."""
class ZenohShmAllocationError(ZenohShmError):
    """A bounded shared-memory pool has no room."""
class ZenohShmProtocolError(ZenohShmError):
    """A received item does not fit the packed layout or the fixed transfer mode."""
class ZenohRequestError(ZenohBindingError):
    """A request failed in transport."""
class ZenohRemoteRequestError(ZenohRequestError):
    """The request server answered with an error reply."""
class ZenohQueryError(ZenohBindingError):
    """A query failed in transport."""
class ZenohRemoteQueryError(ZenohQueryError):
    """The queried side answered with an error reply."""

_QueryReceiver = Callable[[zenoh.Query], _QueryPayload]
_TransportLike = TransportMode | str

class NativeSession(metaclass=_PybindType):
    # Made by the engine only: pybind11 refuses any construction from Python.
    """A Zenoh session of the kit's own Zenoh library: no interpreter on any of its paths.

    Open one with open_native_session; pass it wherever the kit takes a zenoh.Session. It is a
    context manager; close ends every entity declared on it.
    """
    def __init__(self, *args: Never, **kwargs: Never) -> None: ...

    @property
    def zid(self) -> str:
        """The session's Zenoh id."""
    @property
    def is_closed(self) -> bool: ...
    def close(self) -> None:
        """Close the session; a second call does nothing. Zenoh failing to let go of something is logged as a
        warning, never raised.
        """
    def __enter__(self) -> NativeSession:
        """Returns the session itself."""
    def __exit__(self, exc_type: object, exc: object, traceback: object) -> None:
        """Closes the session."""
    def __repr__(self) -> str:
        """The session's Zenoh id, and whether it is closed."""

def open_native_session(config: zenoh.Config | str | dict[str, object] | None = None) -> NativeSession:
    """Open a native Zenoh session from a zenoh.Config, a JSON5 text or dict, or Zenoh's defaults."""

_Session = zenoh.Session | NativeSession

class _NativeBytes(metaclass=_PybindType):
    # Made by the engine only: pybind11 refuses any construction from Python.
    """Received bytes, read in place (buffer protocol)."""
    def __init__(self, *args: Never, **kwargs: Never) -> None: ...

    def __len__(self) -> int: ...
    def __bytes__(self) -> bytes: ...
    # The buffer protocol is a method from 3.12 on; before, only the C slot has it.
    if sys.version_info >= (3, 12):
        def __buffer__(self, flags: int, /) -> memoryview: ...
    def to_bytes(self) -> bytes: ...
    @property
    def is_shm(self) -> bool: ...

class _NativeSample(metaclass=_PybindType):
    # Made by the engine only: pybind11 refuses any construction from Python.
    """A sample received on a native session."""
    def __init__(self, *args: Never, **kwargs: Never) -> None: ...

    @property
    def key_expr(self) -> str: ...
    @property
    def kind(self) -> zenoh.SampleKind: ...
    @property
    def encoding(self) -> zenoh.Encoding: ...
    @property
    def payload(self) -> _NativeBytes: ...
    @property
    def attachment(self) -> _NativeBytes | None: ...

class _NativeQuery(metaclass=_PybindType):
    # Made by the engine only: pybind11 refuses any construction from Python.
    """A query received on a native session."""
    def __init__(self, *args: Never, **kwargs: Never) -> None: ...

    @property
    def key_expr(self) -> str: ...
    @property
    def encoding(self) -> zenoh.Encoding | None: ...
    @property
    def payload(self) -> _NativeBytes | None: ...
    @property
    def attachment(self) -> _NativeBytes | None: ...
    def reply(self, key_expr: str, payload: object, *, encoding: zenoh.Encoding | None = None,
              attachment: object = None) -> None: ...
    def reply_err(self, payload: object, *, encoding: zenoh.Encoding | None = None) -> None: ...
    def drop(self) -> None: ...

class _NativeShmMut(metaclass=_PybindType):
    # Made by the engine only: pybind11 refuses any construction from Python.
    """A shared-memory buffer of a native session, not yet sent."""
    def __init__(self, *args: Never, **kwargs: Never) -> None: ...

    def __len__(self) -> int: ...

def _validate_pool_size(pool_size_bytes: object) -> None: ...
def _shm_segments() -> list[str]: ...

class _SequenceGapCounter(metaclass=_PybindType):
    """Counts missing Output Port sequence values observed by this Input."""

    def __init__(self) -> None: ...
    def observe(self, sequence: int) -> None: ...
    @property
    def count(self) -> int: ...

class ZenohStreamPublisher(metaclass=_PybindType):
    """Protocol-neutral Protobuf Stream publisher."""
    def __enter__(self) -> Self:
        """Return this object; leaving the block closes it."""
    def __exit__(self, *args: object) -> None:
        """Close this object; an exception in the block goes on."""

    def __init__(
        self, session: _Session, key_expr: str, *, congestion_control: zenoh.CongestionControl
    ) -> None:
        """Declares a publisher on `key_expr` with the given congestion control."""
    def publish(self, payload: bytes) -> None:
        """Puts one encoded message. Raises ZenohBindingError after close."""
    def close(self) -> None:
        """Undeclares what it declared; a second close does nothing."""

class ZenohPolledSubscriber(metaclass=_PybindType):
    """Non-blocking polling backed directly by a native Zenoh RingChannel."""
    def __enter__(self) -> Self:
        """Return this object; leaving the block closes it."""
    def __exit__(self, *args: object) -> None:
        """Close this object; an exception in the block goes on."""

    def __init__(self, session: _Session, key_expr: str) -> None:
        """A subscriber on `key_expr`; it receives once started."""
    def start(self, capacity: int) -> None:
        """Declares the subscriber, keeping the latest `capacity` payloads."""
    def try_receive(self) -> bytes | None:
        """Takes the oldest kept payload without waiting; None when there is none."""
    def close(self) -> None:
        """Undeclares what it declared; a second close does nothing."""

class ZenohCallbackSubscriber(metaclass=_PybindType):
    """Protocol-neutral bounded Stream ingress with one dispatch thread."""
    def __enter__(self) -> Self:
        """Return this object; leaving the block closes it."""
    def __exit__(self, *args: object) -> None:
        """Close this object; an exception in the block goes on."""

    def __init__(self, session: _Session, key_expr: str) -> None:
        """A subscriber on `key_expr`; it receives once started."""
    def start(
        self,
        receiver: WireMessageReceiver,
        capacity: int,
        failure_reporter: DispatchFailureReporter | None = None,
    ) -> None:
        """Declares the subscriber; the dispatch thread hands each payload to `receiver`, at most `capacity`
        waiting, and what `receiver` raises to `failure_reporter`. The first failure ends delivery; without a
        reporter it leaves the dispatch thread unhandled, for threading.excepthook.
        """
    def close(self) -> None:
        """Undeclares the subscriber and joins the dispatch thread; a second close does nothing."""

class ZenohStreamOutputBinding(metaclass=_PybindType):
    """Stream output binding over a Zenoh publisher, in the network or shared-memory format."""
    def __enter__(self) -> Self:
        """Return this object; leaving the block closes it."""
    def __exit__(self, *args: object) -> None:
        """Close this object; an exception in the block goes on."""
    def __init__(
        self,
        session: _Session,
        key_expr: str,
        *,
        mode: _TransportLike = TransportMode.ZENOH_NETWORK,
        shared_memory_pool_size_bytes: int | None = None,
    ) -> None:
        """Publishes each message on `key_expr` in the transfer `mode`; shared memory takes a pool of
        `shared_memory_pool_size_bytes`.
        """
    def publish(self, message: Message) -> None: ...
    def close(self) -> None: ...

class ZenohPolledInputBinding(metaclass=_PybindType):
    """Polled stream input binding over a Zenoh subscriber."""
    def __enter__(self) -> Self:
        """Return this object; leaving the block closes it."""
    def __exit__(self, *args: object) -> None:
        """Close this object; an exception in the block goes on."""
    def __init__(self, session: _Session, key_expr: str, *, mode: _TransportLike = TransportMode.ZENOH_NETWORK) -> None:
        """Receives the messages on `key_expr` in the transfer `mode` once started."""
    def start(self, policy: ReceiveBufferPolicy) -> None: ...
    def try_receive(self) -> Message | None: ...
    @property
    def dropped_count(self) -> int: ...
    def close(self) -> None: ...

class ZenohCallbackInputBinding(metaclass=_PybindType):
    """Callback stream input binding over a Zenoh subscriber, with one dispatch thread."""
    def __enter__(self) -> Self:
        """Return this object; leaving the block closes it."""
    def __exit__(self, *args: object) -> None:
        """Close this object; an exception in the block goes on."""
    def __init__(
        self,
        session: _Session,
        key_expr: str,
        failure_reporter: DispatchFailureReporter,
        *,
        mode: _TransportLike = TransportMode.ZENOH_NETWORK,
    ) -> None:
        """Receives the messages on `key_expr` in the transfer `mode` once started; a failure of delivery goes to
        `failure_reporter`.
        """
    def start(self, receiver: MessageReceiver, policy: ReceiveBufferPolicy) -> None: ...
    @property
    def dropped_count(self) -> int: ...
    def close(self) -> None: ...

class ZenohStreamObserver(ZenohCallbackInputBinding, metaclass=_PybindType):
    """Passive preview tap accepting the producer's already-selected wire format."""
    def __init__(
        self,
        session: _Session,
        key_expr: str,
        failure_reporter: DispatchFailureReporter,
        *,
        mode: _TransportLike = TransportMode.ZENOH_NETWORK,
    ) -> None:
        """Observes the stream on `key_expr` in the producer's transport mode `mode`, handing each message to the
        receiver that start is given."""

class _ZenohShmPool(metaclass=_PybindType):
    """Bounded allocations shared by Stream and Request/Reply encoders."""

    def __init__(self, pool_size_bytes: int) -> None: ...
    def allocate(self, envelope: EncodedSharedMemoryEnvelope) -> zenoh.shm.ZShmMut: ...
    def close(self) -> None: ...

class ZenohShmStreamPublisher(metaclass=_PybindType):
    """Message publisher backed only by a bounded, reclaiming Zenoh SHM provider."""
    def __enter__(self) -> Self:
        """Return this object; leaving the block closes it."""
    def __exit__(self, *args: object) -> None:
        """Close this object; an exception in the block goes on."""

    def __init__(self, session: _Session, key_expr: str, *, profile: ZenohShmStreamProfile) -> None:
        """Declares a publisher on `key_expr` with a shared-memory pool of the profile's size. Raises
        ZenohShmProviderError when no provider can be made.
        """
    def publish(self, envelope: EncodedSharedMemoryEnvelope) -> None:
        """Puts one packed message in shared memory. Raises ZenohShmAllocationError when the pool has no room."""
    def close(self) -> None:
        """Undeclares what it declared; a second close does nothing."""

class ZenohShmPolledSubscriber(metaclass=_PybindType):
    """Non-blocking SHM ingress retaining each complete Zenoh Sample."""
    def __enter__(self) -> Self:
        """Return this object; leaving the block closes it."""
    def __exit__(self, *args: object) -> None:
        """Close this object; an exception in the block goes on."""

    def __init__(self, session: _Session, key_expr: str) -> None:
        """A subscriber on `key_expr`; it receives once started."""
    def start(self, capacity: int) -> None:
        """Declares the subscriber, keeping the latest `capacity` samples."""
    def try_receive_sample(self) -> zenoh.Sample | None:
        """Takes the oldest kept sample without waiting; None when there is none."""
    def try_receive(self) -> EncodedSharedMemoryEnvelope | None:
        """Takes the oldest kept sample as a packed envelope; None when there is none. Raises
        ZenohShmProtocolError for a sample that does not fit the packed layout.
        """
    def close(self) -> None:
        """Undeclares what it declared; a second close does nothing."""

class ZenohShmCallbackSubscriber(metaclass=_PybindType):
    """Bounded callback ingress whose queue owns complete Zenoh Samples."""
    def __enter__(self) -> Self:
        """Return this object; leaving the block closes it."""
    def __exit__(self, *args: object) -> None:
        """Close this object; an exception in the block goes on."""

    def __init__(self, session: _Session, key_expr: str) -> None:
        """A subscriber on `key_expr`; it receives once started."""
    def start_samples(
        self,
        receiver: Callable[[zenoh.Sample], None],
        capacity: int,
        failure_reporter: DispatchFailureReporter,
    ) -> None:
        """Declares the subscriber; the dispatch thread hands each sample to `receiver`, at most `capacity`
        waiting, and what `receiver` raises to `failure_reporter`.
        """
    def start(
        self,
        receiver: Callable[[EncodedSharedMemoryEnvelope], None],
        capacity: int,
        failure_reporter: DispatchFailureReporter,
    ) -> None:
        """As start_samples, handing each sample to `receiver` as a packed envelope."""
    def close(self) -> None:
        """Undeclares the subscriber and joins the dispatch thread; a second close does nothing."""

class ZenohShmStreamOutputBinding(metaclass=_PybindType):
    """Explicit SHM-only Stream output binding for any Message payload."""
    def __enter__(self) -> Self:
        """Return this object; leaving the block closes it."""
    def __exit__(self, *args: object) -> None:
        """Close this object; an exception in the block goes on."""

    def __init__(self, session: _Session, key_expr: str, *, profile: ZenohShmStreamProfile) -> None:
        """Publishes each message on `key_expr` through a shared-memory pool of the profile's size."""
    def publish(self, message: Message) -> None: ...
    def close(self) -> None: ...

class ZenohShmPolledInputBinding(metaclass=_PybindType):
    """Explicit SHM-only polled input binding for packed message envelopes."""
    def __enter__(self) -> Self:
        """Return this object; leaving the block closes it."""
    def __exit__(self, *args: object) -> None:
        """Close this object; an exception in the block goes on."""

    def __init__(self, session: _Session, key_expr: str) -> None:
        """Receives the messages on `key_expr` once started."""
    def start(self, policy: ReceiveBufferPolicy) -> None: ...
    def try_receive(self) -> Message | None: ...
    @property
    def dropped_count(self) -> int: ...
    def close(self) -> None: ...

class ZenohShmCallbackInputBinding(metaclass=_PybindType):
    """Explicit SHM-only callback input binding for packed message envelopes."""
    def __enter__(self) -> Self:
        """Return this object; leaving the block closes it."""
    def __exit__(self, *args: object) -> None:
        """Close this object; an exception in the block goes on."""

    def __init__(self, session: _Session, key_expr: str, failure_reporter: DispatchFailureReporter) -> None:
        """Receives the messages on `key_expr` once started; a failure of delivery goes to `failure_reporter`."""
    def start(self, receiver: MessageReceiver, policy: ReceiveBufferPolicy) -> None: ...
    @property
    def dropped_count(self) -> int: ...
    def close(self) -> None: ...

class _DataCodec(metaclass=_PybindType):
    """A fixed transfer mode; packed metadata is independent of buffer storage."""

    def __init__(self, mode: _TransportLike, pool_size_bytes: int | None = None) -> None: ...
    @property
    def mode(self) -> TransportMode: ...
    @property
    def _pool(self) -> _ZenohShmPool | None: ...
    def encode_message(self, message: Message) -> _QueryPayload: ...
    def encode(self, payload: Payload) -> _QueryPayload: ...
    def _pack(self, envelope: EncodedSharedMemoryEnvelope) -> _QueryPayload: ...
    def close(self) -> None: ...

def _resolved_transport(mode: _TransportLike) -> TransportMode: ...
def _has_images(payload: Payload) -> bool: ...
def _decode_data_message(sample: zenoh.Sample, mode: _TransportLike) -> Message: ...
def _decode_data_payload(value: zenoh.Query | zenoh.Sample, mode: _TransportLike) -> Payload: ...
def _data_envelope(value: zenoh.Query | zenoh.Sample, mode: _TransportLike) -> EncodedSharedMemoryEnvelope: ...
def _shm_envelope(sample: zenoh.Sample) -> EncodedSharedMemoryEnvelope: ...
def _wire_payload(sample: zenoh.Sample) -> bytes: ...

class ZenohQueryClient(metaclass=_PybindType):
    """Query transport shared by the data plane and the control plane."""
    def __enter__(self) -> Self:
        """Return this object; leaving the block closes it."""
    def __exit__(self, *args: object) -> None:
        """Close this object; an exception in the block goes on."""

    def __init__(self, session: _Session, key_expr: str) -> None:
        """Queries `key_expr`; nothing is declared on the network until first use."""
    def request(self, payload: bytes, timeout_s: float | None = None) -> bytes:
        """Sends one query with `payload` and returns the first reply's payload, waiting up to `timeout_s`
        seconds when given. Raises ZenohQueryError when the query fails (ZenohRemoteQueryError for an error
        reply).
        """
    def request_sample(self, payload: _QueryPayload, timeout_s: float | None) -> zenoh.Sample:
        """As request, with an encoding and attachment, returning the whole reply sample. Raises ZenohQueryError
        when the query fails (ZenohRemoteQueryError for an error reply).
        """
    def wait_for_matching(self, timeout_s: float) -> None:
        """Waits up to `timeout_s` seconds for a queryable to match. Raises ZenohQueryError when none does."""
    def is_matching(self) -> bool:
        """Whether a queryable currently matches; sends no query."""
    def close(self) -> None:
        """Marks the client closed and cancels a query in flight; a second close does nothing."""

class ZenohQueryableDispatcher(metaclass=_PybindType):
    """Queryable backed by one native FIFO and worker for all port profiles."""

    def __init__(self, session: _Session, key_prefix: str, *, capacity: int) -> None:
        """Serves the endpoints under `key_prefix`, queueing at most `capacity` queries. Raises ValueError for an
        empty prefix, one ending with '/', or a capacity that is not positive.
        """
    def binding(self, endpoint_name: str) -> ZenohQueryableBinding:
        """A new endpoint `endpoint_name` under the prefix; it answers once started."""

class ZenohQueryableBinding(metaclass=_PybindType):
    """One endpoint of a queryable dispatcher."""
    def __enter__(self) -> Self:
        """Return this object; leaving the block closes it."""
    def __exit__(self, *args: object) -> None:
        """Close this object; an exception in the block goes on."""
    def __init__(self, dispatcher: ZenohQueryableDispatcher, key_expr: str) -> None:
        """The endpoint `key_expr` of `dispatcher`."""
    @property
    def key_expr(self) -> str: ...
    def start(self, receiver: WireRequestReceiver, *, reply_completed: WireReplyCompleted | None = None) -> None:
        """Answers each query with what `receiver` returns for its payload; `reply_completed` runs after each
        reply. The first endpoint started declares the queryable. Raises ZenohBindingError when already
        started.
        """
    def start_query(self, receiver: _QueryReceiver, *, reply_completed: WireReplyCompleted | None = None) -> None:
        """As start, handing `receiver` the whole query."""
    def close(self) -> None:
        """Stops the endpoint; the last one closed undeclares the queryable. A second close does nothing."""

class ZenohRequestClientBinding(metaclass=_PybindType):
    """Request client binding over a Zenoh query client."""
    def __enter__(self) -> Self:
        """Return this object; leaving the block closes it."""
    def __exit__(self, *args: object) -> None:
        """Close this object; an exception in the block goes on."""
    def __init__(
        self,
        session: _Session,
        key_expr: str,
        *,
        request_transport: _TransportLike = TransportMode.ZENOH_NETWORK,
        response_transport: _TransportLike = TransportMode.ZENOH_NETWORK,
        shared_memory_pool_size_bytes: int | None = None,
    ) -> None:
        """Sends each request to `key_expr` in `request_transport` and expects replies in `response_transport`."""
    def request(self, payload: Mapping[str, Value], timeout_s: float | None = None) -> Payload: ...
    def close(self) -> None: ...

class ZenohRequestServerDispatcher(metaclass=_PybindType):
    """The queryable dispatcher of a Node's request servers."""
    def __init__(self, session: _Session, key_prefix: str, *, capacity: int) -> None:
        """Serves the request ports under `key_prefix`, queueing at most `capacity` requests."""
    def binding(
        self,
        port_name: str,
        *,
        request_transport: _TransportLike = TransportMode.ZENOH_NETWORK,
        response_transport: _TransportLike = TransportMode.ZENOH_NETWORK,
        shared_memory_pool_size_bytes: int | None = None,
    ) -> ZenohRequestServerBinding:
        """A new request server binding for the port `port_name`."""

class ZenohRequestServerBinding(metaclass=_PybindType):
    """Request server binding over one endpoint of a queryable dispatcher."""
    def __enter__(self) -> Self:
        """Return this object; leaving the block closes it."""
    def __exit__(self, *args: object) -> None:
        """Close this object; an exception in the block goes on."""
    def __init__(
        self,
        queryable: ZenohQueryableBinding,
        *,
        request_transport: _TransportLike = TransportMode.ZENOH_NETWORK,
        response_transport: _TransportLike = TransportMode.ZENOH_NETWORK,
        shared_memory_pool_size_bytes: int | None = None,
    ) -> None:
        """Answers the requests that reach `queryable` in `request_transport`, replying in `response_transport`."""
    def start(self, receiver: RequestReceiver) -> None: ...
    def close(self) -> None: ...
