"""A Node and its Orchestrator over mutual TLS, with Zenoh's access control admitting peers by the
common name of their certificate: a stranger whose certificate the same CA signed can neither drive the
Node nor publish into it. The certificates are made here, for each run."""

import datetime
import ipaddress
import json
import threading

import pytest
import zenoh
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID

from vorn_node import (
    EmptyConfig,
    Message,
    FieldContract,
    LifecycleState,
    Node,
    NodeConnectionConfig,
    OverflowPolicy,
    PayloadContract,
    TransportMode,
    ValueKind,
    data_key,
    node_key_prefix,
)
from vorn_node.control import ControlTransportError, PortBindingSpec
from vorn_node.routing import REGISTRATION_KEY_PREFIX
from vorn_node.zenoh import ZenohStreamOutputBinding
from vorn_node.zenoh_control import ZenohNodeControlClient, ZenohNodeRegistrationServer

from support import loopback_endpoint, until

WAIT = 10.0
SCALAR = PayloadContract(fields={"v": FieldContract(kind=ValueKind.SCALAR)})


def _name(common_name):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, common_name)])


def _pem_key(key):
    return key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                             serialization.NoEncryption())


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    """A CA and, signed by it, one certificate per common name (for localhost and 127.0.0.1):
    {name: (certificate path, key path)}, and the CA's certificate path under "ca"."""
    folder = tmp_path_factory.mktemp("pki")
    now = datetime.datetime.now(datetime.timezone.utc)
    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca = (x509.CertificateBuilder().subject_name(_name("vorn test CA")).issuer_name(_name("vorn test CA"))
          .public_key(ca_key.public_key()).serial_number(x509.random_serial_number())
          .not_valid_before(now - datetime.timedelta(minutes=5)).not_valid_after(now + datetime.timedelta(days=1))
          .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
          .add_extension(x509.KeyUsage(digital_signature=True, key_cert_sign=True, crl_sign=True,
                                       content_commitment=False, key_encipherment=False, data_encipherment=False,
                                       key_agreement=False, encipher_only=False, decipher_only=False), critical=True)
          .sign(ca_key, hashes.SHA256()))
    (folder / "ca.pem").write_bytes(ca.public_bytes(serialization.Encoding.PEM))
    paths = {"ca": str(folder / "ca.pem")}
    for common_name in ("orchestrator", "camera", "stranger"):
        key = ec.generate_private_key(ec.SECP256R1())
        cert = (x509.CertificateBuilder().subject_name(_name(common_name)).issuer_name(ca.subject)
                .public_key(key.public_key()).serial_number(x509.random_serial_number())
                .not_valid_before(now - datetime.timedelta(minutes=5)).not_valid_after(now + datetime.timedelta(days=1))
                .add_extension(x509.SubjectAlternativeName([x509.DNSName("localhost"),
                                                            x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]),
                               critical=False)
                .add_extension(x509.ExtendedKeyUsage([x509.oid.ExtendedKeyUsageOID.SERVER_AUTH,
                                                      x509.oid.ExtendedKeyUsageOID.CLIENT_AUTH]), critical=False)
                .sign(ca_key, hashes.SHA256()))
        (folder / f"{common_name}.pem").write_bytes(cert.public_bytes(serialization.Encoding.PEM))
        (folder / f"{common_name}.key").write_bytes(_pem_key(key))
        paths[common_name] = (str(folder / f"{common_name}.pem"), str(folder / f"{common_name}.key"))
    return paths


def _tls_port():
    return loopback_endpoint().rsplit(":", 1)[1]


def secured(pki, me, admitted, *, listen=None, connect=None):
    """Zenoh settings of a peer `me` over mutual TLS that admits only the peers whose certificate
    names one of `admitted`, with every other message refused."""
    certificate, key = pki[me]
    settings = {
        "mode": "peer",
        "scouting": {"multicast": {"enabled": False}},
        "listen": {"endpoints": [listen] if listen else []},
        "connect": {"endpoints": [connect] if connect else []},
        "transport": {"link": {"tls": {
            "root_ca_certificate": pki["ca"],
            "enable_mtls": True,
            "listen_certificate": certificate, "listen_private_key": key,
            "connect_certificate": certificate, "connect_private_key": key,
        }}},
        "access_control": {
            "enabled": True,
            "default_permission": "deny",
            "rules": [{
                "id": "everything",
                "permission": "allow",
                "flows": ["egress", "ingress"],
                "messages": ["put", "delete", "declare_subscriber", "query", "reply", "declare_queryable",
                             "liveliness_token", "liveliness_query", "declare_liveliness_subscriber"],
                "key_exprs": ["**"],
            }],
            "subjects": [{"id": "admitted", "cert_common_names": list(admitted)}],
            "policies": [{"rules": ["everything"], "subjects": ["admitted"]}],
        },
    }
    return settings


def _package_config(settings):
    config = zenoh.Config()
    for key, value in settings.items():
        config.insert_json5(key, json.dumps(value))
    return config


def test_a_stranger_with_a_valid_certificate_can_neither_drive_nor_feed_the_node(pki):
    orchestrator_endpoint = f"tls/localhost:{_tls_port()}"
    node_endpoint = f"tls/localhost:{_tls_port()}"
    orchestrator = zenoh.open(_package_config(
        secured(pki, "orchestrator", ["camera"], listen=orchestrator_endpoint)))
    registered = []
    server = ZenohNodeRegistrationServer(orchestrator, REGISTRATION_KEY_PREFIX, registered.append, capacity=4)
    server.start()

    node = Node(config_type=EmptyConfig)
    inp = node.declare_polled_input("inp", payload_contract=SCALAR, capacity=8, overflow=OverflowPolicy.DROP_OLDEST)
    node_settings = secured(pki, "camera", ["orchestrator"], listen=node_endpoint)
    del node_settings["connect"], node_settings["mode"]  # the Node's own: the Vorn endpoint, peer mode
    node.start(node_id="camera", connection=NodeConnectionConfig(vorn_endpoint=orchestrator_endpoint,
                                                                 zenoh_config=json.dumps(node_settings)))
    running = threading.Event()
    running.set()

    def serve():
        while running.is_set() and node.is_running:
            node.process_control(timeout_s=0.05)

    application = threading.Thread(target=serve, name="camera application")
    application.start()
    sessions, clients = [], []
    try:
        until(lambda: registered, timeout=WAIT)
        # The Orchestrator drives the Node over mutual TLS.
        client = ZenohNodeControlClient(orchestrator, node_key_prefix("camera"))
        clients.append(client)
        client.configure({}, timeout_s=WAIT)
        key = data_key("camera", "inp")
        client.start({"inp": PortBindingSpec(transport=TransportMode.ZENOH_NETWORK, endpoint=key)}, timeout_s=WAIT)
        until(lambda: node.status.lifecycle is LifecycleState.ACTIVE, timeout=WAIT)

        # A peer the Node admits reaches it on its own listener, as the stranger will: the way in works.
        friend = zenoh.open(_package_config(secured(pki, "orchestrator", ["camera"], connect=node_endpoint)))
        sessions.append(friend)
        clients.append(ZenohNodeControlClient(friend, node_key_prefix("camera")))
        assert "inp" in clients[-1].describe(timeout_s=WAIT).port_contracts

        # A stranger with a certificate of the same CA connects there too, and is let in at the link.
        stranger = zenoh.open(_package_config(secured(pki, "stranger", ["camera"], connect=node_endpoint)))
        sessions.append(stranger)
        until(lambda: list(stranger.info.peers_zid()), timeout=WAIT)
        intruder = ZenohNodeControlClient(stranger, node_key_prefix("camera"))
        clients.append(intruder)
        for attempt in (lambda: intruder.describe(timeout_s=1.0),
                        lambda: intruder.report_fault("intruder", "stopped by a stranger", timeout_s=1.0),
                        lambda: intruder.shutdown(timeout_s=1.0)):
            with pytest.raises(ControlTransportError):
                attempt()
        feed = ZenohStreamOutputBinding(stranger, key)
        for sequence in range(20):
            feed.publish(Message(timestamp_ns=0, sequence=sequence, payload={"v": sequence}))
        feed.close()

        # The Node is untouched: active, nothing received, nothing counted, and still the Orchestrator's.
        assert node.status.lifecycle is LifecycleState.ACTIVE and node.status.fault is None
        assert "inp" in client.describe(timeout_s=WAIT).port_contracts
        assert inp.poll_next() is None and inp.dropped_count == 0
        client.shutdown(timeout_s=WAIT)
        until(lambda: not node.is_running, timeout=WAIT)
    finally:
        running.clear()
        application.join(WAIT)
        for c in clients:
            c.close()
        node.close()
        server.close()
        for session in sessions:
            session.close()
        orchestrator.close()
