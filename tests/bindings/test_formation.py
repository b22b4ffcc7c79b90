"""Joining a network from a script: the wrapper's join with its defaults and with explicit
arguments, and unbindNetwork, between script nodes on hosts of a bridged test subnet (each
node in a network namespace of its own, as the formation example runs them)."""
import os
import shutil
import sys

import pytest

import pyorvoiot as orvo
from script_node import ScriptNode

sys.path.insert(0, os.path.join(os.environ.get("ORVO_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", "..")),
                                "examples"))
from formation import Subnet  # noqa: E402

NONE = "orvo_error_t.ERROR_NONE"


@pytest.fixture
def subnet():
    if os.geteuid() != 0 or shutil.which("ip") is None:
        pytest.skip("network namespaces need root and the ip tool")
    net = Subnet(2, prefix=f"orvopy{os.getpid()}")
    yield net
    net.close()


def node_at(subnet, host, sid, din, discovery_state):
    node = ScriptNode(inside=subnet.run_inside(host, []))
    assert node.eval(f"w.setupNode({sid}, {din}, orvo._LINK_INET4, '{subnet.address(host)}:4242')") == NONE
    node.exec(f"w.setDiscoveryState(orvo.{discovery_state})")
    assert node.eval("w.doPerform(orvo.PERFORM_CORE_THREAD)") == NONE
    return node


def connected(node):
    sid, din = node.wait_event("nodeConnectedToNetwork")["args"]
    return sid, din


def test_join_then_unbind_and_join_again(subnet):
    with node_at(subnet, 1, 1, 1, "discovery_full") as master, node_at(subnet, 2, 0, 2, "discovery_sender_only") as member:
        assert member.eval("w.join()") == NONE  # any network, every link
        sid, din = connected(member)
        master_sid, master_din = connected(master)
        assert sid == master_sid and sid >> 48 == 1
        assert din >> 48 == 2 and din & 0xFFFFFFFFFFFF != 0

        assert master.eval(f"w.push({din}, ddo(3, b'kept'))") == NONE
        member.wait_event("ddoReceived")
        assert member.eval(f"w.availablesPull({master_din})") == [NONE, 1]
        assert member.eval("w.unbindNetwork()") == NONE
        assert member.eval(f"w.availablesPull({master_din})") == [NONE, 0], "what the member held is released"

        assert member.eval("w.join(sid=1, link=orvo._LINK_INET4, timeout=0)") == NONE  # network 1 by its number
        again_sid, again_din = connected(member)
        assert again_sid == sid and again_din >> 48 == 2 and again_din != din


def test_join_needs_a_discovery_state_that_sends():
    w = orvo.OrvoWrapper()
    try:
        w.setDiscoveryState(orvo.discovery_receiver_only)
        assert w.join() == orvo.ERROR_DISCOVERY_DISABLED
        assert w.getStatus().accept_request_policy == orvo.trust_mapped_and_same_network
        w.setDiscoveryState(orvo.discovery_sender_only)
        assert w.join(0, orvo._LINK_INET4, 1) == orvo.ERROR_NONE
        assert w.getStatus().accept_request_policy == orvo.trust_all, "a joining node lets its master in"
    finally:
        w.doReset()
        w.doEnd()
