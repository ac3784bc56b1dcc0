"""Zenoh-backed data plane for Node Graph streams and requests."""

import collections.abc as _abc
import dataclasses as _dataclasses
import typing as _typing

from vorn_node._types.zenoh import _QueryPayload as _QueryPayload
from vorn_node._types.zenoh import _raise_dispatch_failure as _raise_dispatch_failure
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


