"""Zenoh-backed data plane for Node Graph streams and requests."""

import collections.abc as _abc
import dataclasses as _dataclasses
import typing as _typing

from vorn_node._types.zenoh import _QueryPayload as _QueryPayload
from vorn_node._types.zenoh import _raise_dispatch_failure as _raise_dispatch_failure
from vorn_node._vorn import _document
from vorn_node._vorn.zenoh import (
    ZenohBindingError as ZenohBindingError,
    ZenohShmError as ZenohShmError,
    ZenohShmProviderError as ZenohShmProviderError,
    ZenohShmAllocationError as ZenohShmAllocationError,
    ZenohShmProtocolError as ZenohShmProtocolError,
    ZenohRequestError as ZenohRequestError,
    ZenohRemoteRequestError as ZenohRemoteRequestError,
    ZenohQueryError as ZenohQueryError,
    ZenohRemoteQueryError as ZenohRemoteQueryError,
    _shm_segments as _shm_segments,
    _validate_pool_size as _validate_pool_size,
    _SequenceGapCounter as _SequenceGapCounter,
    ZenohStreamPublisher as ZenohStreamPublisher,
    ZenohShmStreamPublisher as ZenohShmStreamPublisher,
    ZenohPolledSubscriber as ZenohPolledSubscriber,
    ZenohShmPolledSubscriber as ZenohShmPolledSubscriber,
    ZenohCallbackSubscriber as ZenohCallbackSubscriber,
    ZenohShmCallbackSubscriber as ZenohShmCallbackSubscriber,
    ZenohStreamOutputBinding as ZenohStreamOutputBinding,
    ZenohPolledInputBinding as ZenohPolledInputBinding,
    ZenohCallbackInputBinding as ZenohCallbackInputBinding,
    ZenohStreamObserver as ZenohStreamObserver,
    ZenohShmStreamOutputBinding as ZenohShmStreamOutputBinding,
    ZenohShmPolledInputBinding as ZenohShmPolledInputBinding,
    ZenohShmCallbackInputBinding as ZenohShmCallbackInputBinding,
    _ZenohShmPool as _ZenohShmPool,
    _DataCodec as _DataCodec,
    _resolved_transport as _resolved_transport,
    _has_images as _has_images,
    _decode_data_message as _decode_data_message,
    _decode_data_payload as _decode_data_payload,
    _data_envelope as _data_envelope,
    _shm_envelope as _shm_envelope,
    _wire_payload as _wire_payload,
    ZenohQueryClient as ZenohQueryClient,
    ZenohQueryableDispatcher as ZenohQueryableDispatcher,
    ZenohQueryableBinding as ZenohQueryableBinding,
    ZenohRequestClientBinding as ZenohRequestClientBinding,
    ZenohRequestServerDispatcher as ZenohRequestServerDispatcher,
    ZenohRequestServerBinding as ZenohRequestServerBinding,
    NativeSession as NativeSession,
    open_native_session as open_native_session,
    _NativeBytes as _NativeBytes,
    _NativeSample as _NativeSample,
    _NativeQuery as _NativeQuery,
    _NativeShmMut as _NativeShmMut,
)

WireRequestReceiver: _typing.TypeAlias = _abc.Callable[[bytes], bytes]
WireMessageReceiver: _typing.TypeAlias = _abc.Callable[[bytes], None]
WireReplyCompleted: _typing.TypeAlias = _abc.Callable[[], None]
DispatchFailureReporter: _typing.TypeAlias = _abc.Callable[[BaseException], None]


@_dataclasses.dataclass(frozen=True)
class ZenohShmStreamProfile:
    """Pool size of a shared-memory-only stream."""

    pool_size_bytes: int

    def __post_init__(self) -> None:
        _validate_pool_size(self.pool_size_bytes)


_SESSION = "session: zenoh.Session | NativeSession"
_TRANSPORT = "TransportMode | str"
_CLOSE: tuple[str, str | None] = ("(self) -> None", "Undeclares what it declared; a second close does nothing.")
_REPORTER = "failure_reporter: DispatchFailureReporter"
_document(
    ZenohStreamPublisher,
    "Protocol-neutral Protobuf Stream publisher.",
    {
        "__init__": (
            f"(self, {_SESSION}, key_expr: str, *, congestion_control: zenoh.CongestionControl) -> None",
            "Declares a publisher on `key_expr` with the given congestion control.",
        ),
        "publish": (
            "(self, payload: bytes) -> None",
            "Puts one encoded message. Raises ZenohBindingError after close.",
        ),
        "close": _CLOSE,
    },
)
_document(
    ZenohShmStreamPublisher,
    "Message publisher backed only by a bounded, reclaiming Zenoh SHM provider.",
    {
        "__init__": (
            f"(self, {_SESSION}, key_expr: str, *, profile: ZenohShmStreamProfile) -> None",
            "Declares a publisher on `key_expr` with a shared-memory pool of the profile's size. Raises"
            " ZenohShmProviderError when no provider can be made.",
        ),
        "publish": (
            "(self, envelope: EncodedSharedMemoryEnvelope) -> None",
            "Puts one packed message in shared memory. Raises ZenohShmAllocationError when the pool has no room.",
        ),
        "close": _CLOSE,
    },
)
_document(
    ZenohPolledSubscriber,
    "Non-blocking polling backed directly by a native Zenoh RingChannel.",
    {
        "__init__": (
            f"(self, {_SESSION}, key_expr: str) -> None",
            "A subscriber on `key_expr`; it receives once started.",
        ),
        "start": (
            "(self, capacity: int) -> None",
            "Declares the subscriber, keeping the latest `capacity` payloads.",
        ),
        "try_receive": (
            "(self) -> bytes | None",
            "Takes the oldest kept payload without waiting; None when there is none.",
        ),
        "close": _CLOSE,
    },
)
_document(
    ZenohShmPolledSubscriber,
    "Non-blocking SHM ingress retaining each complete Zenoh Sample.",
    {
        "__init__": (
            f"(self, {_SESSION}, key_expr: str) -> None",
            "A subscriber on `key_expr`; it receives once started.",
        ),
        "start": (
            "(self, capacity: int) -> None",
            "Declares the subscriber, keeping the latest `capacity` samples.",
        ),
        "try_receive_sample": (
            "(self) -> zenoh.Sample | None",
            "Takes the oldest kept sample without waiting; None when there is none.",
        ),
        "try_receive": (
            "(self) -> EncodedSharedMemoryEnvelope | None",
            "Takes the oldest kept sample as a packed envelope; None when there is none. Raises"
            " ZenohShmProtocolError for a sample that does not fit the packed layout.",
        ),
        "close": _CLOSE,
    },
)
_document(
    ZenohCallbackSubscriber,
    "Protocol-neutral bounded Stream ingress with one dispatch thread.",
    {
        "__init__": (
            f"(self, {_SESSION}, key_expr: str) -> None",
            "A subscriber on `key_expr`; it receives once started.",
        ),
        "start": (
            f"(self, receiver: WireMessageReceiver, capacity: int, {_REPORTER} = ...) -> None",
            "Declares the subscriber; the dispatch thread hands each payload to `receiver`, at most `capacity`"
            " waiting, and what `receiver` raises to `failure_reporter`. The first failure ends delivery;"
            " without a reporter it leaves the dispatch thread unhandled, for threading.excepthook.",
        ),
        "close": (
            "(self) -> None",
            "Undeclares the subscriber and joins the dispatch thread; a second close does nothing.",
        ),
    },
)
_document(
    ZenohShmCallbackSubscriber,
    "Bounded callback ingress whose queue owns complete Zenoh Samples.",
    {
        "__init__": (
            f"(self, {_SESSION}, key_expr: str) -> None",
            "A subscriber on `key_expr`; it receives once started.",
        ),
        "start_samples": (
            f"(self, receiver: Callable[[zenoh.Sample], None], capacity: int, {_REPORTER}) -> None",
            "Declares the subscriber; the dispatch thread hands each sample to `receiver`, at most `capacity`"
            " waiting, and what `receiver` raises to `failure_reporter`.",
        ),
        "start": (
            f"(self, receiver: Callable[[EncodedSharedMemoryEnvelope], None], capacity: int, {_REPORTER}) -> None",
            "As start_samples, handing each sample to `receiver` as a packed envelope.",
        ),
        "close": (
            "(self) -> None",
            "Undeclares the subscriber and joins the dispatch thread; a second close does nothing.",
        ),
    },
)
_document(
    ZenohStreamOutputBinding,
    "Stream output binding over a Zenoh publisher, in the network or shared-memory format.",
    {
        "__init__": (
            f"(self, {_SESSION}, key_expr: str, *, mode: {_TRANSPORT} = TransportMode.ZENOH_NETWORK,"
            " shared_memory_pool_size_bytes: int | None = None) -> None",
            "Publishes each message on `key_expr` in the transfer `mode`; shared memory takes a pool of"
            " `shared_memory_pool_size_bytes`.",
        ),
    },
)
_document(
    ZenohPolledInputBinding,
    "Polled stream input binding over a Zenoh subscriber.",
    {
        "__init__": (
            f"(self, {_SESSION}, key_expr: str, *, mode: {_TRANSPORT} = TransportMode.ZENOH_NETWORK) -> None",
            "Receives the messages on `key_expr` in the transfer `mode` once started.",
        ),
    },
)
_document(
    ZenohCallbackInputBinding,
    "Callback stream input binding over a Zenoh subscriber, with one dispatch thread.",
    {
        "__init__": (
            f"(self, {_SESSION}, key_expr: str, {_REPORTER}, *, mode: {_TRANSPORT} = TransportMode.ZENOH_NETWORK)"
            " -> None",
            "Receives the messages on `key_expr` in the transfer `mode` once started; a failure of delivery goes"
            " to `failure_reporter`.",
        ),
    },
)
_document(
    ZenohStreamObserver,
    ZenohStreamObserver.__doc__ or "",
    {
        "__init__": (
            f"(self, {_SESSION}, key_expr: str, {_REPORTER}, *, mode: {_TRANSPORT} = TransportMode.ZENOH_NETWORK)"
            " -> None",
            "Observes the stream on `key_expr` in the producer's transfer `mode`; a failure of delivery goes to"
            " `failure_reporter`.",
        ),
    },
)
_document(
    ZenohShmStreamOutputBinding,
    "Explicit SHM-only Stream output binding for any Message payload.",
    {
        "__init__": (
            f"(self, {_SESSION}, key_expr: str, *, profile: ZenohShmStreamProfile) -> None",
            "Publishes each message on `key_expr` through a shared-memory pool of the profile's size.",
        ),
    },
)
_document(
    ZenohShmPolledInputBinding,
    "Explicit SHM-only polled input binding for packed message envelopes.",
    {
        "__init__": (
            f"(self, {_SESSION}, key_expr: str) -> None",
            "Receives the messages on `key_expr` once started.",
        ),
    },
)
_document(
    ZenohShmCallbackInputBinding,
    "Explicit SHM-only callback input binding for packed message envelopes.",
    {
        "__init__": (
            f"(self, {_SESSION}, key_expr: str, {_REPORTER}) -> None",
            "Receives the messages on `key_expr` once started; a failure of delivery goes to `failure_reporter`.",
        ),
    },
)
_QUERY_RAISES = " Raises ZenohQueryError when the query fails (ZenohRemoteQueryError for an error reply)."
_document(
    ZenohQueryClient,
    "Query transport shared by the data plane and the control plane.",
    {
        "__init__": (
            f"(self, {_SESSION}, key_expr: str) -> None",
            "Queries `key_expr`; nothing is declared on the network until first use.",
        ),
        "request": (
            "(self, payload: bytes, timeout_s: float | None = None) -> bytes",
            "Sends one query with `payload` and returns the first reply's payload, waiting up to `timeout_s`"
            " seconds when given." + _QUERY_RAISES,
        ),
        "request_sample": (
            "(self, payload: _QueryPayload, timeout_s: float | None) -> zenoh.Sample",
            "As request, with an encoding and attachment, returning the whole reply sample." + _QUERY_RAISES,
        ),
        "wait_for_matching": (
            "(self, timeout_s: float) -> None",
            "Waits up to `timeout_s` seconds for a queryable to match. Raises ZenohQueryError when none does.",
        ),
        "is_matching": ("(self) -> bool", "Whether a queryable currently matches; sends no query."),
        "close": (
            "(self) -> None",
            "Marks the client closed and cancels a query in flight; a second close does nothing.",
        ),
    },
)
_document(
    ZenohQueryableDispatcher,
    "Queryable backed by one native FIFO and worker for all port profiles.",
    {
        "__init__": (
            f"(self, {_SESSION}, key_prefix: str, *, capacity: int) -> None",
            "Serves the endpoints under `key_prefix`, queueing at most `capacity` queries. Raises ValueError"
            " for an empty prefix, one ending with '/', or a capacity that is not positive.",
        ),
        "binding": (
            "(self, endpoint_name: str) -> ZenohQueryableBinding",
            "A new endpoint `endpoint_name` under the prefix; it answers once started.",
        ),
    },
)
_document(
    ZenohQueryableBinding,
    "One endpoint of a queryable dispatcher.",
    {
        "__init__": (
            "(self, dispatcher: ZenohQueryableDispatcher, key_expr: str) -> None",
            "The endpoint `key_expr` of `dispatcher`.",
        ),
        "start": (
            "(self, receiver: WireRequestReceiver, *, reply_completed: WireReplyCompleted | None = None) -> None",
            "Answers each query with what `receiver` returns for its payload; `reply_completed` runs after each"
            " reply. The first endpoint started declares the queryable. Raises ZenohBindingError when already"
            " started.",
        ),
        "start_query": (
            "(self, receiver: Callable[[zenoh.Query], _QueryPayload], *,"
            " reply_completed: WireReplyCompleted | None = None) -> None",
            "As start, handing `receiver` the whole query.",
        ),
        "close": (
            "(self) -> None",
            "Stops the endpoint; the last one closed undeclares the queryable. A second close does nothing.",
        ),
    },
)
_document(
    ZenohRequestClientBinding,
    "Request client binding over a Zenoh query client.",
    {
        "__init__": (
            f"(self, {_SESSION}, key_expr: str, *, request_transport: {_TRANSPORT} = TransportMode.ZENOH_NETWORK,"
            f" response_transport: {_TRANSPORT} = TransportMode.ZENOH_NETWORK,"
            " shared_memory_pool_size_bytes: int | None = None) -> None",
            "Sends each request to `key_expr` in `request_transport` and expects replies in"
            " `response_transport`.",
        ),
    },
)
_document(
    ZenohRequestServerDispatcher,
    "The queryable dispatcher of a Node's request servers.",
    {
        "__init__": (
            f"(self, {_SESSION}, key_prefix: str, *, capacity: int) -> None",
            "Serves the request ports under `key_prefix`, queueing at most `capacity` requests.",
        ),
        "binding": (
            f"(self, port_name: str, *, request_transport: {_TRANSPORT} = TransportMode.ZENOH_NETWORK,"
            f" response_transport: {_TRANSPORT} = TransportMode.ZENOH_NETWORK,"
            " shared_memory_pool_size_bytes: int | None = None) -> ZenohRequestServerBinding",
            "A new request server binding for the port `port_name`.",
        ),
    },
)
_document(
    ZenohRequestServerBinding,
    "Request server binding over one endpoint of a queryable dispatcher.",
    {
        "__init__": (
            f"(self, queryable: ZenohQueryableBinding, *,"
            f" request_transport: {_TRANSPORT} = TransportMode.ZENOH_NETWORK,"
            f" response_transport: {_TRANSPORT} = TransportMode.ZENOH_NETWORK,"
            " shared_memory_pool_size_bytes: int | None = None) -> None",
            "Answers the requests that reach `queryable` in `request_transport`, replying in"
            " `response_transport`.",
        ),
    },
)
_document(
    NativeSession,
    NativeSession.__doc__ or "",
    {
        "close": ("(self) -> None", None),
        "__enter__": ("(self) -> NativeSession", "Returns the session itself."),
        "__exit__": (
            "(self, exc_type: type[BaseException] | None, exc: BaseException | None,"
            " traceback: TracebackType | None) -> None",
            "Closes the session.",
        ),
    },
)
_document(
    open_native_session,
    "open_native_session(config: zenoh.Config | str | dict[str, object] | None = None) -> NativeSession\n\n"
    + "Open a native Zenoh session from a zenoh.Config, a JSON5 text or dict, or Zenoh's defaults (None).",
)
