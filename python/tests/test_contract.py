import json

import pydantic
import pytest

import vorn_node
from vorn_node import contract
from vorn_node._vorn import _test_hooks as hooks
from vorn_node.contract import (
    CommunicationPattern,
    FieldContract,
    PayloadContract,
    PortContract,
    PortDirection,
    TransportMode,
    ValueKind,
    request_contract,
    stream_contract,
)

NET = TransportMode.ZENOH_NETWORK
SHM = TransportMode.ZENOH_SHARED_MEMORY
AUTO = TransportMode.AUTO


def refusal(build):
    """The contract message of the validation error `build` raises, or None when it builds."""
    try:
        build()
    except pydantic.ValidationError as error:
        assert isinstance(error, ValueError)
        (line,) = error.errors()
        assert line["type"] == "value_error"
        return str(line["ctx"]["error"])
    return None


def scalar(**kw):
    return FieldContract(kind=ValueKind.SCALAR, **kw)


def tensor(dtype="float32", shape=(3,), **kw):
    return FieldContract(kind=ValueKind.TENSOR, dtype=dtype, shape=shape, **kw)


def payload(**fields):
    return PayloadContract(fields=fields)


@pytest.mark.parametrize(
    ("enum", "members"),
    [
        (CommunicationPattern, [("STREAM", "stream"), ("REQUEST_REPLY", "request_reply")]),
        (TransportMode, [("AUTO", "auto"), ("ZENOH_NETWORK", "zenoh_network"), ("ZENOH_SHARED_MEMORY", "zenoh_shared_memory")]),
        (
            PortDirection,
            [("INPUT", "input"), ("OUTPUT", "output"), ("REQUEST_CLIENT", "request_client"), ("REQUEST_SERVER", "request_server")],
        ),
        (
            ValueKind,
            [("SCALAR", "scalar"), ("BOOL", "bool"), ("STRING", "string"), ("TENSOR", "tensor"), ("IMAGE", "image"), ("AUDIO", "audio")],
        ),
    ],
)
def test_enumerations_are_text_members_in_order(enum, members):
    assert [(m.name, m.value) for m in enum] == members
    for name, value in members:
        assert enum(value) is enum[name] == value
        assert enum(enum[name]) is enum[name]
    with pytest.raises(ValueError):
        enum("nope")


class TestFieldContract:
    def test_defaults(self):
        field = FieldContract(kind=ValueKind.STRING)
        assert (field.kind, field.required, field.dtype, field.shape) == (ValueKind.STRING, True, None, None)
        assert FieldContract(kind="bool").kind is ValueKind.BOOL

    @pytest.mark.parametrize(
        ("fields", "message"),
        [
            (dict(kind="tensor", dtype="float32", shape=(None, 3)), None),
            (dict(kind="tensor", dtype="float32", shape=()), None),
            (dict(kind="tensor", dtype="float32", shape=(0,)), None),
            (dict(kind="tensor", dtype="no_such_type", shape=(1,)), None),
            (dict(kind="tensor"), "tensor field requires dtype"),
            (dict(kind="tensor", shape=(1,)), "tensor field requires dtype"),
            (dict(kind="tensor", dtype="", shape=(1,)), "tensor field requires dtype"),
            (dict(kind="tensor", dtype="float32"), "tensor field requires shape"),
            (dict(kind="tensor", dtype="float32", shape=(-1, 3)), "tensor dimensions must be non-negative or dynamic"),
            (dict(kind="tensor", dtype="float32", shape=(-(2**70),)), "tensor dimensions must be non-negative or dynamic"),
            (dict(kind="tensor", dtype="float32", shape=(2**63, 2**64 - 1)), None),
            (dict(kind="tensor", dtype="float32", shape=(2**64,)), "tensor dimensions must fit in an unsigned 64-bit integer"),
            (dict(kind="tensor", dtype="float32", shape=(2**64, -1)), "tensor dimensions must be non-negative or dynamic"),
            (dict(kind="tensor", shape=(-1,)), "tensor field requires dtype"),
            (dict(kind="scalar", dtype=""), "dtype and shape are only valid for tensor fields"),
            (dict(kind="image", shape=()), "dtype and shape are only valid for tensor fields"),
            (dict(kind="audio", dtype="int16", shape=(2**70,)), "dtype and shape are only valid for tensor fields"),
        ],
    )
    def test_rules_in_order(self, fields, message):
        assert refusal(lambda: FieldContract(**fields)) == message

    @pytest.mark.parametrize(
        "fields",
        [dict(kind="bogus"), dict(kind="tensor", dtype="f", shape=("x",)), dict()],
    )
    def test_type_failures_come_from_the_library_before_the_rules(self, fields):
        with pytest.raises(pydantic.ValidationError) as caught:
            FieldContract(**fields)
        assert all(line["type"] != "value_error" for line in caught.value.errors())

    def test_frozen_and_copied_without_check(self):
        field = tensor()
        with pytest.raises(pydantic.ValidationError):
            field.kind = ValueKind.BOOL
        optional = field.model_copy(update={"required": False})
        assert optional.required is False
        assert optional.model_copy(update={"required": True}) == field
        # a copy may break the rules: no check runs on it
        assert field.model_copy(update={"dtype": None}).dtype is None

    def test_check_is_a_method_returning_the_record(self):
        field = scalar()
        assert FieldContract.validate_tensor_fields(field) is field


class TestPayloadContract:
    def test_empty_contracts_are_equal_and_do_not_share_a_map(self):
        a, b = PayloadContract(), PayloadContract()
        assert a == b and dict(a.fields) == {}
        assert a.fields is not b.fields

    @pytest.mark.parametrize(
        ("names", "message"),
        [(["a", ""], "payload field names must not be empty"), ([" "], None), (["x", "1 odd-Name"], None)],
    )
    def test_field_names(self, names, message):
        assert refusal(lambda: PayloadContract(fields={n: scalar() for n in names})) == message

    def test_fields_are_a_read_only_copy_in_order(self):
        given = {"b": scalar(), "a": tensor()}
        contract_ = PayloadContract(fields=given)
        given["c"] = scalar()
        assert list(contract_.fields) == ["b", "a"]
        with pytest.raises(TypeError):
            contract_.fields["c"] = scalar()
        with pytest.raises(TypeError):
            del contract_.fields["a"]

    def test_equal_in_any_order(self):
        assert payload(a=scalar(), b=tensor()) == payload(b=tensor(), a=scalar())
        assert payload(a=scalar()) != payload(a=scalar(required=False))

    def test_dump_writes_plain_maps(self):
        contract_ = payload(t=tensor(shape=(None, 2)))
        dumped = contract_.model_dump()
        assert type(dumped["fields"]) is dict
        assert dumped == {"fields": {"t": {"kind": ValueKind.TENSOR, "required": True, "dtype": "float32", "shape": (None, 2)}}}
        assert json.loads(contract_.model_dump_json()) == {
            "fields": {"t": {"kind": "tensor", "required": True, "dtype": "float32", "shape": [None, 2]}}
        }
        assert PayloadContract.serialize_fields(contract_, contract_.fields) == dict(contract_.fields)

    def test_built_from_a_dump(self):
        contract_ = payload(t=tensor(shape=(None, 2)), s=scalar(required=False))
        assert PayloadContract.model_validate(contract_.model_dump()) == contract_


@pytest.mark.parametrize(
    ("mine", "provided", "subset"),
    [
        ({}, {"a": scalar()}, True),
        ({}, {}, True),
        ({"a": scalar()}, {"a": scalar(), "b": scalar()}, True),
        ({"a": scalar()}, {"b": scalar()}, False),
        ({"a": scalar()}, {"a": scalar(required=False)}, False),
        ({"a": scalar(required=False)}, {"a": scalar()}, True),
        ({"a": scalar()}, {"a": FieldContract(kind="bool")}, False),
        ({"t": tensor(shape=(None,))}, {"t": tensor(shape=(3,))}, False),
        ({"t": tensor(shape=(3,))}, {"t": tensor(shape=(None,))}, False),
        ({"t": tensor(shape=(3,))}, {"t": tensor(shape=(3, 1))}, False),
        ({"t": tensor(dtype="float32")}, {"t": tensor(dtype="float64")}, False),
        ({"t": tensor(shape=(None, 3))}, {"t": tensor(shape=(None, 3))}, True),
    ],
)
def test_is_subset_of(mine, provided, subset):
    assert PayloadContract(fields=mine).is_subset_of(PayloadContract(fields=provided)) is subset


def test_is_subset_of_a_copy_uses_its_fields():
    base = payload(a=scalar())
    assert not base.is_subset_of(base.model_copy(update={"fields": {}}))
    with pytest.raises(TypeError):
        base.is_subset_of({"a": scalar()})


def port(pattern=CommunicationPattern.STREAM, direction=PortDirection.INPUT, **kw):
    return PortContract(pattern=pattern, direction=direction, **kw)


P = PayloadContract()
RR = CommunicationPattern.REQUEST_REPLY


@pytest.mark.parametrize(
    ("fields", "message"),
    [
        (dict(payload=P), None),
        (dict(pattern=RR, direction=PortDirection.REQUEST_CLIENT, request=P, response=P), None),
        (dict(payload=P, supported_transports=()), "supported_transports must contain concrete transport modes"),
        (dict(payload=P, supported_transports=(AUTO,)), "supported_transports must contain concrete transport modes"),
        (dict(payload=P, supported_transports=(NET, AUTO)), "supported_transports must contain concrete transport modes"),
        (dict(payload=P, supported_transports=(NET, NET)), "supported_transports must not contain duplicates"),
        (dict(payload=P, supported_transports=(SHM,)), None),
        (
            dict(payload=P, supported_transports=(SHM,), transport=NET),
            "requested transport 'zenoh_network' is not supported by this port",
        ),
        (
            dict(pattern=RR, direction=PortDirection.REQUEST_SERVER, request=P, response=P, transport=SHM,
                 response_transport=SHM, supported_transports=(NET,)),
            "requested transport 'zenoh_shared_memory' is not supported by this port",
        ),
        (
            dict(payload=P, supported_transports=(NET,), response_transport=SHM),
            "requested transport 'zenoh_shared_memory' is not supported by this port",
        ),
        (
            dict(payload=P, supported_transports=(NET,), response_transport=NET),
            "stream contract cannot define a response transport",
        ),
        (dict(direction=PortDirection.REQUEST_SERVER), "stream contract requires input or output direction"),
        (dict(direction=PortDirection.OUTPUT), "stream contract requires payload"),
        (dict(payload=P, request=P), "stream contract cannot define request or response"),
        (dict(payload=P, response=P), "stream contract cannot define request or response"),
        (
            dict(pattern=RR, direction=PortDirection.INPUT, request=P, response=P),
            "request/reply contract requires request client or server direction",
        ),
        (dict(pattern=RR, direction=PortDirection.REQUEST_CLIENT, request=P), "request/reply contract requires request and response"),
        (
            dict(pattern=RR, direction=PortDirection.REQUEST_CLIENT, request=P, response=P, payload=P),
            "request/reply contract cannot define stream payload",
        ),
    ],
)
def test_port_rules_in_order(fields, message):
    assert refusal(lambda: port(**fields)) == message


class TestBuilders:
    def test_stream_contract_defaults(self):
        built = stream_contract(PortDirection.INPUT, payload(x=scalar()))
        assert built.pattern is CommunicationPattern.STREAM
        assert (built.transport, built.response_transport) == (AUTO, AUTO)
        assert built.supported_transports == (NET, SHM)
        assert built.request is None and built.response is None
        assert stream_contract(PortDirection.OUTPUT, P, transport=SHM).transport is SHM

    def test_request_contract_transports(self):
        built = request_contract(PortDirection.REQUEST_SERVER, P, P, request_transport=NET, response_transport=SHM)
        assert (built.pattern, built.transport, built.response_transport) == (RR, NET, SHM)
        assert built.payload is None

    @pytest.mark.parametrize(
        ("build", "message"),
        [
            (lambda: stream_contract(PortDirection.REQUEST_CLIENT, P), "stream contract requires input or output direction"),
            (
                lambda: request_contract(PortDirection.INPUT, P, P),
                "request/reply contract requires request client or server direction",
            ),
        ],
    )
    def test_refusals_are_the_port_rules(self, build, message):
        assert refusal(build) == message

    def test_transports_are_keyword_only(self):
        with pytest.raises(TypeError):
            stream_contract(PortDirection.INPUT, P, SHM)
        with pytest.raises(TypeError):
            request_contract(PortDirection.REQUEST_CLIENT, P, P, NET)


class TestPortContractRecord:
    def test_copy_with_new_payload_keeps_the_rest_unchecked(self):
        source = port(payload=P, supported_transports=(SHM,), transport=SHM)
        copy = source.model_copy(update={"payload": payload(a=scalar())})
        assert copy.payload == payload(a=scalar())
        assert (copy.transport, copy.supported_transports) == (SHM, (SHM,))
        assert source.model_copy(update={"payload": None}).payload is None

    def test_equality_by_value(self):
        assert stream_contract(PortDirection.OUTPUT, payload(a=scalar())) == stream_contract(
            PortDirection.OUTPUT, payload(a=scalar())
        )
        assert stream_contract(PortDirection.OUTPUT, payload(a=scalar())) != stream_contract(
            PortDirection.OUTPUT, payload(a=tensor())
        )

    def test_frozen(self):
        built = stream_contract(PortDirection.INPUT, P)
        with pytest.raises(pydantic.ValidationError):
            built.transport = SHM


class TestThroughEngine:
    def test_a_checked_model_is_paired_with_its_engine_contract(self):
        built = stream_contract(PortDirection.INPUT, payload(t=tensor(shape=(None, 3)), s=scalar(required=False)))
        assert hooks.contract_roundtrip(built) is built
        assert hooks.contract_roundtrip(built.payload) is built.payload

    def test_a_copy_comes_back_as_an_equal_new_model(self):
        built = stream_contract(PortDirection.OUTPUT, payload(b=scalar(), a=tensor(shape=(None, 0))), transport=SHM)
        copy = built.model_copy(update={"payload": built.payload.model_copy()})
        back = hooks.contract_roundtrip(copy)
        assert back is copy  # paired on first conversion
        rebuilt = hooks.contract_roundtrip(copy, rebuild=True)
        assert rebuilt == built and rebuilt is not built
        assert list(rebuilt.payload.fields) == ["b", "a"]
        assert rebuilt.payload.fields["a"].shape == (None, 0)
        assert isinstance(rebuilt.payload.fields, type(built.payload.fields))
        assert rebuilt.model_dump() == built.model_dump()
        with pytest.raises(pydantic.ValidationError):
            rebuilt.transport = AUTO
        assert rebuilt.model_copy(update={"transport": AUTO}).transport is AUTO
        assert hooks.contract_roundtrip(rebuilt) is rebuilt

    @pytest.mark.parametrize(
        ("bad", "title", "message"),
        [
            (
                lambda: stream_contract(PortDirection.INPUT, P).model_copy(update={"payload": None}),
                "PortContract",
                "stream contract requires payload",
            ),
            (
                lambda: payload(t=tensor()).model_copy(update={"fields": {"t": tensor().model_copy(update={"dtype": ""})}}),
                "FieldContract",
                "tensor field requires dtype",
            ),
            (lambda: payload(a=scalar()).model_copy(update={"fields": {"": scalar()}}), "PayloadContract", "payload field names must not be empty"),
        ],
    )
    def test_rebuilding_runs_every_rule_and_raises_the_validation_error(self, bad, title, message):
        with pytest.raises(pydantic.ValidationError) as caught:
            hooks.contract_roundtrip(bad(), rebuild=True)
        assert str(caught.value.errors()[0]["ctx"]["error"]) == message
        assert caught.value.title == title

    def test_conversion_refuses_what_is_no_contract(self):
        with pytest.raises(TypeError):
            hooks.contract_roundtrip(port(payload=P).model_copy(update={"payload": {"fields": {}}}))
        with pytest.raises(ValueError):
            hooks.contract_roundtrip(port(payload=P).model_copy(update={"transport": "fast"}))


def test_root_exports_and_unit_only_names():
    for name in [
        "CommunicationPattern",
        "FieldContract",
        "PayloadContract",
        "PortContract",
        "PortDirection",
        "TransportMode",
        "ValueKind",
    ]:
        assert getattr(vorn_node, name) is getattr(contract, name)
    assert not hasattr(vorn_node, "stream_contract")
    assert not hasattr(vorn_node, "request_contract")
