"""The zenoh unit's query payload record and its default failure reporter."""

import dataclasses as _dataclasses
import typing as _typing

from vorn_node._types import exported_by as _exported_by

_public = _exported_by("vorn_node.zenoh")


@_public
@_dataclasses.dataclass(frozen=True)
class _QueryPayload:
    payload: object
    encoding: object
    attachment: object = None


@_public
def _raise_dispatch_failure(error: BaseException) -> _typing.NoReturn:
    raise error
