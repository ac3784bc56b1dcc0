import contextlib
import dataclasses
import enum
import json

import socket
import threading

import pytest
import zenoh

import vorn_node
from vorn_node import host
from vorn_node.host import NodeConnectionConfig

from support import loopback_endpoint, until

ENDPOINT = "tcp/127.0.0.1:7447"


class Str(str):
    pass


class Level(enum.IntEnum):
    HIGH = 5


def test_root_exports_the_settings():
    assert vorn_node.NodeConnectionConfig is NodeConnectionConfig
    assert NodeConnectionConfig.__module__ == "vorn_node.host"
    assert NodeConnectionConfig.__doc__ == "Settings that connect one Node process to one Vorn instance."


def test_defaults_and_field_order():
    config = NodeConnectionConfig(vorn_endpoint=ENDPOINT)
    assert [f.name for f in dataclasses.fields(config)] == [
        "vorn_endpoint", "status_period_ms", "control_request_capacity", "data_request_capacity",
        "zenoh_config_file", "zenoh_config"]
    assert (config.status_period_ms, config.control_request_capacity, config.data_request_capacity) == (250, 16, 16)
    assert (config.zenoh_config_file, config.zenoh_config) == (None, None)


def test_options_are_keyword_only_and_the_endpoint_required():
    with pytest.raises(TypeError):
        NodeConnectionConfig()
    with pytest.raises(TypeError):
        NodeConnectionConfig(ENDPOINT)


@pytest.mark.parametrize("endpoint", ["", "   ", "\t\n", "\u3000\xa0", 7447, b"tcp/x:1", None])
def test_bad_endpoints(endpoint):
    with pytest.raises(ValueError, match="^vorn_endpoint must be a non-empty string$"):
        NodeConnectionConfig(vorn_endpoint=endpoint)


@pytest.mark.parametrize("field, value", [
    ("status_period_ms", 0), ("status_period_ms", -5), ("status_period_ms", 250.0),
    ("status_period_ms", True), ("status_period_ms", "250"),
    ("control_request_capacity", False), ("control_request_capacity", -(2**70)),
    ("data_request_capacity", 0), ("data_request_capacity", None),
])
def test_bad_integers(field, value):
    with pytest.raises(ValueError, match=f"^{field} must be a positive integer$"):
        NodeConnectionConfig(vorn_endpoint=ENDPOINT, **{field: value})


def test_the_endpoint_error_comes_first():
    with pytest.raises(ValueError, match="^vorn_endpoint must be a non-empty string$"):
        NodeConnectionConfig(vorn_endpoint=" ", status_period_ms=0, data_request_capacity=True)
    with pytest.raises(ValueError, match="^control_request_capacity must be a positive integer$"):
        NodeConnectionConfig(vorn_endpoint=ENDPOINT, control_request_capacity=0, data_request_capacity=0)


def test_values_are_kept_unchanged():
    endpoint = Str("  tcp/127.0.0.1:7447 ")
    config = NodeConnectionConfig(vorn_endpoint=endpoint, status_period_ms=1,
                                  control_request_capacity=Level.HIGH, data_request_capacity=2**80)
    assert config.vorn_endpoint is endpoint
    assert config.control_request_capacity is Level.HIGH
    assert config.data_request_capacity == 2**80


def test_equality_and_immutability():
    a = NodeConnectionConfig(vorn_endpoint=ENDPOINT, status_period_ms=100)
    assert a == NodeConnectionConfig(vorn_endpoint=ENDPOINT, status_period_ms=100)
    assert hash(a) == hash(NodeConnectionConfig(vorn_endpoint=ENDPOINT, status_period_ms=100))
    assert a != NodeConnectionConfig(vorn_endpoint=ENDPOINT)
    with pytest.raises(dataclasses.FrozenInstanceError):
        a.status_period_ms = 5
    with pytest.raises(ValueError, match="^status_period_ms must be a positive integer$"):
        dataclasses.replace(a, status_period_ms=0)


@pytest.mark.parametrize("name, value, ok", [
    ("status_period_ms", 1, True), ("anything", 2**100, True), ("x", True, False),
    ("x", 0, False), ("x", 1.0, False),
])
def test_validate_positive_integer(name, value, ok):
    if ok:
        assert host._validate_positive_integer(name, value) is None
    else:
        with pytest.raises(ValueError, match=f"^{name} must be a positive integer$"):
            host._validate_positive_integer(name, value)


@pytest.mark.parametrize("endpoint", [ENDPOINT, " tcp/127.0.0.1:7447 ", "udp/[::1]:7447"])
def test_session_configuration_changes_the_five_settings_only(endpoint):
    config = host._connect_config(endpoint)
    assert isinstance(config, zenoh.Config)
    expected = json.loads(str(zenoh.Config()))
    expected["mode"] = "peer"
    expected["transport"]["shared_memory"]["transport_optimization"]["enabled"] = False
    expected["connect"]["endpoints"] = [endpoint]
    expected["scouting"]["multicast"]["enabled"] = False
    expected["scouting"]["gossip"]["enabled"] = True
    assert json.loads(str(config)) == expected


def test_session_configuration_passes_zenoh_errors_on():
    with pytest.raises(zenoh.ZError):
        host._connect_config("not an endpoint")


# ---- further Zenoh settings of a hosted Node's session ----

@pytest.mark.parametrize("settings, text", [
    ({"zenoh_config": "{}", "zenoh_config_file": "z.json5"}, "zenoh_config_file and zenoh_config cannot both be given"),
    ({"zenoh_config": 3}, "zenoh_config must be a string or None"),
    ({"zenoh_config_file": b"z.json5"}, "zenoh_config_file must be a string or None"),
])
def test_further_settings_are_one_text_or_one_file(settings, text):
    with pytest.raises(ValueError, match=f"^{text}$"):
        NodeConnectionConfig(vorn_endpoint=ENDPOINT, **settings)


def _started(connection):
    node = vorn_node.Node(config_type=vorn_node.EmptyConfig)
    node.start(node_id="settings_node", connection=connection)
    return node


def test_further_settings_reach_the_session(tmp_path):
    listen = loopback_endpoint()
    port = int(listen.rsplit(":", 1)[1])
    path = tmp_path / "node.json5"
    path.write_text(json.dumps({"listen": {"endpoints": [listen]}}))
    for connection in (NodeConnectionConfig(vorn_endpoint=ENDPOINT, zenoh_config_file=str(path)),
                       NodeConnectionConfig(vorn_endpoint=ENDPOINT, zenoh_config=path.read_text())):
        node = _started(connection)
        try:
            socket.create_connection(("127.0.0.1", port), timeout=2).close()  # it listens where told
        finally:
            node.close()


@contextlib.contextmanager
def _router(shared_memory=True):
    """A Zenoh router on a loopback port (without shared memory it stands for a router on another
    host), and an Orchestrator-side client of it that records registrations."""
    from vorn_node.routing import REGISTRATION_KEY_PREFIX
    from vorn_node.zenoh_control import ZenohNodeRegistrationServer

    endpoint = loopback_endpoint()
    config = zenoh.Config()
    config.insert_json5("mode", '"router"')
    config.insert_json5("scouting/multicast/enabled", "false")
    config.insert_json5("listen/endpoints", json.dumps([endpoint]))
    config.insert_json5("transport/shared_memory/enabled", json.dumps(shared_memory))
    routing = zenoh.open(config)
    orchestrator = zenoh.open(zenoh.Config.from_json5(json.dumps(
        {"mode": "client", "connect": {"endpoints": [endpoint]}, "scouting": {"multicast": {"enabled": False}}})))
    registered = []
    server = ZenohNodeRegistrationServer(orchestrator, REGISTRATION_KEY_PREFIX,
                                         lambda r: registered.append(r.node_id), capacity=16)
    server.start()
    try:
        yield endpoint, orchestrator, registered
    finally:
        server.close()
        orchestrator.close()
        routing.close()


@pytest.fixture
def router():
    with _router() as made:
        yield made


@pytest.mark.parametrize("settings", [
    {"mode": "client"},  # the Vorn endpoint is the client's router
    {"scouting": {"gossip": {"enabled": False}}},  # a peer that meets no other peer, only the router
])
def test_nodes_with_their_own_topology_settings_register_and_answer_through_a_router(router, settings):
    from vorn_node.routing import node_key_prefix
    from vorn_node.zenoh_control import ZenohNodeControlClient

    endpoint, orchestrator, registered = router
    ids = ["routed_a", "routed_b"]
    nodes = [vorn_node.Node(config_type=vorn_node.EmptyConfig) for _ in ids]
    nodes[1].declare_stream_output("frames", payload_contract=vorn_node.PayloadContract(
        fields={"x": vorn_node.FieldContract(kind=vorn_node.ValueKind.SCALAR)}))
    try:
        for node, node_id in zip(nodes, ids):
            node.start(node_id=node_id, connection=NodeConnectionConfig(
                vorn_endpoint=endpoint, zenoh_config=json.dumps(settings)))
        until(lambda: set(ids) <= set(registered), timeout=10)
        with ZenohNodeControlClient(orchestrator, node_key_prefix("routed_b")) as client:
            assert list(client.describe(timeout_s=5).port_contracts) == ["frames"]
    finally:
        for node in nodes:
            node.close()


@pytest.mark.parametrize("shared_memory, verdict_expected", [
    # a router that cannot pass shared memory on, as one on another host
    (False, (False, "Peer received ordinary bytes; shared memory is inaccessible on this route")),
    (True, (True, "Both peers verified actual SHM buffers")),
])
def test_through_a_router_the_probe_decides_between_shared_memory_and_the_network(shared_memory, verdict_expected):
    # The Orchestrator side asks the probe and binds what it answers; the Node never resolves it.
    from vorn_node.control import PortBindingSpec
    from vorn_node.routing import node_key_prefix
    from vorn_node.zenoh_control import ZenohNodeControlClient

    contract = vorn_node.PayloadContract(fields={"x": vorn_node.FieldContract(kind=vorn_node.ValueKind.SCALAR)})
    got = []
    sender = vorn_node.Node(config_type=vorn_node.EmptyConfig)
    out = sender.declare_stream_output("out", payload_contract=contract)
    receiver = vorn_node.Node(config_type=vorn_node.EmptyConfig)
    receiver.declare_callback_input("in", payload_contract=contract, capacity=8,
                                    overflow=vorn_node.OverflowPolicy.DROP_OLDEST, callback=got.append)
    stop = threading.Event()
    with _router(shared_memory=shared_memory) as (endpoint, orchestrator, registered):
        threads = []
        try:
            for node, node_id in ((sender, "probe_sender"), (receiver, "probe_receiver")):
                node.start(node_id=node_id, connection=NodeConnectionConfig(
                    vorn_endpoint=endpoint, zenoh_config="{mode: 'client'}"))
                threads.append(threading.Thread(target=lambda n=node: [
                    n.process_control(timeout_s=0.02) for _ in iter(stop.is_set, True)]))
                threads[-1].start()
            until(lambda: {"probe_sender", "probe_receiver"} <= set(registered), timeout=10)
            clients = {name: ZenohNodeControlClient(orchestrator, node_key_prefix(name))
                       for name in ("probe_sender", "probe_receiver")}
            verdict = clients["probe_sender"].check_shared_memory("probe_receiver", pool_size_bytes=4096, timeout_s=5)
            assert (verdict.available, verdict.reason) == verdict_expected
            mode = (vorn_node.TransportMode.ZENOH_SHARED_MEMORY if verdict.available
                    else vorn_node.TransportMode.ZENOH_NETWORK)
            for name, port in (("probe_receiver", "in"), ("probe_sender", "out")):
                clients[name].configure({}, timeout_s=5)
                pool = 1 << 20 if verdict.available else None
                clients[name].start({port: PortBindingSpec(
                    transport=mode, endpoint="vorn/test/probe_fallback", selection_reason=verdict.reason,
                    shared_memory_pool_size_bytes=pool)}, timeout_s=5)

            def delivered():
                out.publish(timestamp_ns=0, payload={"x": 1.0})
                return bool(got)
            until(delivered, timeout=10, every=0.05)
            assert got[0].payload == {"x": 1.0}
            for client in clients.values():
                client.close()
        finally:
            stop.set()
            for thread in threads:
                thread.join(5)
            sender.close()
            receiver.close()


def test_zenoh_config_in_the_environment_is_never_read(tmp_path, monkeypatch):
    from vorn_node.zenoh import open_native_session

    listen = loopback_endpoint()
    port = int(listen.rsplit(":", 1)[1])
    inherited = tmp_path / "inherited.json5"
    inherited.write_text(json.dumps({"listen": {"endpoints": [listen]}}))
    for environment in (str(inherited), str(tmp_path / "missing.json5")):
        monkeypatch.setenv("ZENOH_CONFIG", environment)
        node = _started(NodeConnectionConfig(vorn_endpoint=ENDPOINT))  # a missing file is no error either
        session = open_native_session(None)
        try:
            with pytest.raises(OSError):
                socket.create_connection(("127.0.0.1", port), timeout=2).close()
        finally:
            session.close()
            node.close()


@pytest.mark.parametrize("settings, text", [
    ({"zenoh_config": "{bad"}, r"^zenoh_config: "),
    ({"zenoh_config_file": "/nonexistent/node.json5"}, r"^zenoh_config_file '/nonexistent/node.json5': "),
])
def test_settings_zenoh_refuses_fail_start_naming_their_source(settings, text):
    node = vorn_node.Node(config_type=vorn_node.EmptyConfig)
    with pytest.raises(zenoh.ZError, match=text):
        node.start(node_id="settings_node", connection=NodeConnectionConfig(vorn_endpoint=ENDPOINT, **settings))


# ---- context managers ----

def test_a_node_closes_when_its_block_ends_and_an_unstarted_one_is_left_alone():
    with vorn_node.Node(config_type=vorn_node.EmptyConfig) as unstarted:
        pass
    assert not unstarted.is_running
    with pytest.raises(RuntimeError, match="boom"):
        with vorn_node.Node(config_type=vorn_node.EmptyConfig) as node:
            node.start(node_id="block_node", connection=NodeConnectionConfig(vorn_endpoint=ENDPOINT))
            assert node.is_running
            raise RuntimeError("boom")  # goes on out of the block, which has closed the Node
    assert not node.is_running


def test_the_kits_zenoh_objects_close_when_their_block_ends():
    from vorn_node.zenoh import ZenohBindingError, ZenohStreamOutputBinding, open_native_session
    from vorn_node.control import ControlTransportError
    from vorn_node.zenoh_control import ZenohNodeControlClient

    with open_native_session({"mode": "peer", "scouting": {"multicast": {"enabled": False}}}) as session:
        with ZenohStreamOutputBinding(session, "vorn/test/block", mode=vorn_node.TransportMode.ZENOH_NETWORK) as out:
            out.publish(vorn_node.Message(0, 0, {"x": 1.0}))
        with pytest.raises(ZenohBindingError, match="closed"):
            out.publish(vorn_node.Message(0, 1, {"x": 1.0}))
        with ZenohNodeControlClient(session, "vorn/nodes/block") as client:
            pass
        with pytest.raises(ControlTransportError, match="closed"):
            client.describe(timeout_s=0.1)
