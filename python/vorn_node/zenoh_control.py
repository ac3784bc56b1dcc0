"""Zenoh adapter for the Node Control Plane."""

from vorn_node._vorn.zenoh_control import (
    StatusReceiver as StatusReceiver,
    RegistrationReceiver as RegistrationReceiver,
    ProtobufMessage as ProtobufMessage,
    ZenohDataPlaneBindingFactory as ZenohDataPlaneBindingFactory,
    ZenohNodeStatusPublisher as ZenohNodeStatusPublisher,
    ZenohNodeStatusSubscriber as ZenohNodeStatusSubscriber,
    ZenohNodeRegistrationServer as ZenohNodeRegistrationServer,
    ZenohNodeRegistrationClient as ZenohNodeRegistrationClient,
    ZenohNodeControlServer as ZenohNodeControlServer,
    ZenohNodeControlClient as ZenohNodeControlClient,
)

