"""The node's own address given to setupNode, directly or in a setup file: an address no
listening socket can have (a port beyond 65535, an ill-formed host, a host that is not this
machine's) is refused with ERROR_CANNOT_INITIALIZE, never wrapped or listened on elsewhere,
and the node listens on the host it was given."""
import json
import socket

import pytest

import pyorvoiot as orvo
from script_node import free_tcp_port

ADDRESSES = [
    ("loopback", "127.0.0.1:PORT", orvo.ERROR_NONE),
    ("name from the hosts file", "localhost:PORT", orvo.ERROR_NONE),
    ("port beyond 16 bits", "127.0.0.1:99999", orvo.ERROR_CANNOT_INITIALIZE),
    ("port 65536", "127.0.0.1:65536", orvo.ERROR_CANNOT_INITIALIZE),
    ("negative port", "127.0.0.1:-5", orvo.ERROR_CANNOT_INITIALIZE),
    ("port with letters", "127.0.0.1:80x", orvo.ERROR_CANNOT_INITIALIZE),
    ("three-part address", "1.2.3:PORT", orvo.ERROR_CANNOT_INITIALIZE),
    ("octet beyond 255", "127.0.0.300:PORT", orvo.ERROR_CANNOT_INITIALIZE),
    ("underscore in the name", "my_host:PORT", orvo.ERROR_CANNOT_INITIALIZE),
    ("space in the name", "my host:PORT", orvo.ERROR_CANNOT_INITIALIZE),
    ("no port", "127.0.0.1", orvo.ERROR_CANNOT_INITIALIZE),
    ("not this machine", "192.0.2.7:PORT", orvo.ERROR_CANNOT_INITIALIZE),
]
IDS = [name for name, _, _ in ADDRESSES]


def concrete(address):
    return address.replace("PORT", str(free_tcp_port()))


@pytest.mark.parametrize("address, expected", [(a, e) for _, a, e in ADDRESSES], ids=IDS)
def test_setup_node_refuses_unusable_addresses(w, address, expected):
    assert w.setupNode(1, 1, orvo._LINK_INET4, concrete(address)) == expected


@pytest.mark.parametrize("address, expected", [(a, e) for _, a, e in ADDRESSES], ids=IDS)
def test_setup_file_refuses_unusable_addresses(w, tmp_path, address, expected):
    path = tmp_path / "node.json"
    path.write_text(json.dumps({"sid": 1, "din": 1, "drivers": [{"link": 2, "uri": concrete(address)}]}))
    assert w.setupNode(str(path)) == expected


def test_enable_driver_gives_the_same_code(w):
    assert w.enableDriver(orvo._LINK_INET4, "127.0.0.1:99999") == orvo.ERROR_CANNOT_INITIALIZE
    assert w.errorToString(orvo.ERROR_CANNOT_INITIALIZE) == "Cannot initialize"


def test_the_node_is_reachable_only_on_its_own_host(w):
    port = free_tcp_port()
    assert w.setupNode(1, 1, orvo._LINK_INET4, f"127.0.0.1:{port}") == orvo.ERROR_NONE
    socket.create_connection(("127.0.0.1", port), timeout=5).close()
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection(("127.0.0.2", port), timeout=5)
