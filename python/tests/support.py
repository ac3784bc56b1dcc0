"""Helpers the Python tests share: bounded waiting, loopback endpoints, Zenoh peer settings and the
errors that end threads."""

import json
import socket
import threading
import time

import pytest
import zenoh


def until(condition, timeout=5.0, every=0.005):
    """Polls `condition` until it holds; fails the test after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("condition not reached")
        time.sleep(every)


def loopback_endpoint():
    """A TCP endpoint on a loopback port that was free a moment ago."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return f"tcp/127.0.0.1:{s.getsockname()[1]}"


def peer_config(*, shm_optimization=True, **endpoints):
    """A peer without multicast scouting, with `listen=` / `connect=` endpoints. Without the shared
    memory optimisation, large ordinary payloads stay ordinary bytes."""
    config = zenoh.Config()
    config.insert_json5("mode", '"peer"')
    config.insert_json5("scouting/multicast/enabled", "false")
    if not shm_optimization:
        config.insert_json5("transport/shared_memory/transport_optimization/enabled", "false")
    for name, endpoint in endpoints.items():
        config.insert_json5(f"{name}/endpoints", json.dumps([endpoint]))
    return config


def queryable_known(session, key_expr, timeout=5.0):
    """Waits until `session` (a package or native one) knows of a queryable on `key_expr`: a session
    learns of declarations on its peers a moment after they are made, and a query sent before finds
    nobody."""
    from vorn_node.zenoh import ZenohQueryClient

    if isinstance(session, zenoh.Session):
        querier = session.declare_querier(key_expr)
        try:
            until(lambda: querier.matching_status.matching, timeout)
        finally:
            querier.undeclare()
    else:
        client = ZenohQueryClient(session, key_expr)
        try:
            client.wait_for_matching(timeout)
        finally:
            client.close()


@pytest.fixture
def excepthook(monkeypatch):
    """Errors that end a thread, as threading reports them (the arguments of each call)."""

    class Reports(list):
        done = threading.Event()

    reports = Reports()

    def hook(args):
        reports.append(args)
        reports.done.set()

    monkeypatch.setattr(threading, "excepthook", hook)
    return reports
