"""Two nodes driven from Python, each in a script process of its own, talking over loopback
TCP: setup, mapping, clock exchange, data both ways with events reaching the script handlers,
pulls from the script and from inside an event, status, node lists and statistics."""
import json

import pytest

from script_node import NodeError, ScriptNode, free_tcp_port

A_DIN = 0xFFFF << 48  # node A's setup file gives din -1, whose user part is 0xFFFF
B_DIN = 2 << 48
INET4 = "orvo._LINK_INET4"


@pytest.fixture
def ports():
    return free_tcp_port(), free_tcp_port()


def start_pair(tmp_path, ports, a_flags=(), b_flags=()):
    """A is set up from a file (float sid, negative din), B from arguments; each maps the
    other and retries data until the clocks agree."""
    a, b = ScriptNode(*a_flags), ScriptNode(*b_flags)
    setup = tmp_path / "a.json"
    setup.write_text(json.dumps({"sid": 1.9, "din": -1, "drivers": [{"link": 2, "uri": f"127.0.0.1:{ports[0]}"}]}))
    assert a.eval(f"w.setupNode({str(setup)!r})") == "orvo_error_t.ERROR_NONE"
    assert b.eval(f"w.setupNode(1, 2, {INET4}, '127.0.0.1:{ports[1]}')") == "orvo_error_t.ERROR_NONE"
    assert a.eval(f"w.map(2, {INET4}, '127.0.0.1:{ports[1]}')") == "orvo_error_t.ERROR_NONE"
    assert b.eval(f"w.map(0xFFFF, {INET4}, '127.0.0.1:{ports[0]}')") == "orvo_error_t.ERROR_NONE"
    for node in (a, b):
        assert node.eval("w.setDDOPolicy(orvo.ddo_policy_retry_on_failure)") == "orvo_error_t.ERROR_NONE"
    return a, b


def run(node, mode):
    if mode == "threaded":
        assert node.eval("w.doPerform(orvo.PERFORM_CORE_THREAD)") == "orvo_error_t.ERROR_NONE"
    else:
        node.exec("node.stepping = True")


def close_both(a, b):
    assert (a.close(), b.close()) == (0, 0), a.transcript() + "\n" + b.transcript()


@pytest.mark.parametrize("a_mode", ["threaded", "stepped"])
def test_data_both_ways_with_events(tmp_path, ports, a_mode):
    a, b = start_pair(tmp_path, ports, a_flags=["--pull-inside"])
    with a, b:
        run(a, a_mode)
        run(b, "threaded")
        assert a.eval("w.push(2, ddo(42, b'to b'))") == "orvo_error_t.ERROR_NONE"

        # B: the clock exchange completes, then the object arrives on an engine thread and
        # waits in A's queue at B until the script pulls it.
        assert b.wait_event("atsSyncCompleted")["args"] == [A_DIN]
        arrival = b.wait_event("ddoReceived")
        assert arrival == {"event": "ddoReceived", "args": [4, 42, A_DIN], "thread": "engine"}
        assert b.eval("w.availablesPull(0xFFFF)") == ["orvo_error_t.ERROR_NONE", 1]
        assert b.eval("w.pullPayload(0xFFFF)") == ["orvo_error_t.ERROR_NONE", 42, {"bytes": b"to b".hex()}]
        assert b.eval("w.pull(0xFFFF)") == ["orvo_error_t.ERROR_NO_DDO_PRESENT", None]

        # A: its handler pulls the answer from inside ddoReceived, on the engine thread or
        # inside the script's own doPerform.
        assert b.eval("w.push(0xFFFF, ddo(43, b'to a'))") == "orvo_error_t.ERROR_NONE"
        assert a.wait_event("atsSyncCompleted")["args"] == [B_DIN]
        answer = a.wait_event("ddoReceived")
        assert answer["args"] == [4, 43, B_DIN, ["orvo_error_t.ERROR_NONE", 43, {"bytes": b"to a".hex()}]]
        assert answer["thread"] == ("engine" if a_mode == "threaded" else "script")

        # A second object to B is pulled as a DDO object that now belongs to the script.
        assert a.eval(f"w.push({B_DIN}, ddo(44, b'\\x00\\x01'))") == "orvo_error_t.ERROR_NONE"
        b.wait_event("ddoReceived")
        b.exec("code, pulled = w.pull(0xFFFF)")
        assert b.eval("(code, pulled)") == ["orvo_error_t.ERROR_NONE", {"ddo": [44, A_DIN, "0001"]}]
        assert b.eval("(w.ddoPayloadAsHex(pulled), pulled.getOrigin())") == ["0001", A_DIN]

        # Status: B sends its own, A asks for B's; both arrive as nodeStateReceived.
        assert b.eval("w.sendStatus(0xFFFF)") == "orvo_error_t.ERROR_NONE"
        assert a.wait_event("nodeStateReceived")["args"] == [B_DIN]
        assert a.eval("w.fetch(2, 0)") == "orvo_error_t.ERROR_DIN_UNKNOWN"  # 2 itself is no node
        assert a.eval(f"w.fetch({B_DIN}, 0)") == "orvo_error_t.ERROR_NONE"
        assert a.wait_event("nodeStateReceived")["args"] == [B_DIN]
        assert a.eval(f"w.status({B_DIN})") == "orvo_error_t.ERROR_NONE"

        status = a.eval("(repr(w.getStatus()), len(w.getStatus().skey), w.getStatus().net_in_sync)")
        assert status == ["<pyorvoiot.node_info_t linked=0 net_in_sync=false>", 14, False]
        assert b.eval("[repr(n) for n in w.listNodes()]") == ["<pyorvoiot.node_network_info_t>"]
        assert a.eval("w.getSystemStatistics(orvo._cor_dme_sended) >= 2") is True
        assert b.eval("w.getSystemStatistics(orvo._cor_dme_received) >= 2") is True
        assert a.eval("w.setOptions(orvo.option_set_max_ddo_retry, 100)") == "orvo_error_t.ERROR_NONE"
        close_both(a, b)


def test_the_status_a_peer_reported_and_the_own_identity(tmp_path, ports):
    a, b = start_pair(tmp_path, ports)
    with a, b:
        run(a, "threaded")
        run(b, "threaded")
        assert a.eval("(w.getSid(), w.getDin())") == [1 << 48, A_DIN]
        assert b.eval("(w.getSid(), w.getDin())") == [1 << 48, B_DIN]
        b.exec("w.setAcceptRequestsLevel(orvo.trust_mapped_and_routed); w.setDiscoveryState(orvo.discovery_full)")
        # A request sent before the connection and the clock exchange are done may go unanswered.
        for _ in range(20):
            assert a.eval(f"w.fetch({B_DIN}, 0)") == "orvo_error_t.ERROR_NONE"
            try:
                assert a.wait_event("nodeStateReceived", timeout=1)["args"] == [B_DIN]
                break
            except NodeError:
                continue
        reported = "(r.accept_request_policy, r.discovery_state, r.ddo_policy, r.power_on_time > 0)"
        expected = ["accept_request_policy_t.trust_mapped_and_routed", "discovery_state_t.discovery_full",
                    "ddo_policy_t.ddo_policy_retry_on_failure", True]
        for din in (2, B_DIN):
            assert a.eval(f"(lambda r: {reported})(w.getNodeStatus({din}))") == expected
        # The node's own record is not what the peer reported about itself.
        assert a.eval("w.getStatus().discovery_state") == "discovery_state_t.discovery_sender_only"
        assert a.eval("w.getNodeStatus(77)") is None
        close_both(a, b)


SWAP_HANDLER = """
class Recording(orvo.IOrvoApiEvent):
    def ddoReceived(self, size, typeset, origin):
        arrivals.append((size, typeset, origin))
    def dinAccepted(self, din):
        pass
    def atsSyncCompleted(self, din):
        pass
arrivals = []
w.setEventHandler(Recording())
"""


def test_a_handler_set_later_receives_the_events(tmp_path, ports):
    a, b = start_pair(tmp_path, ports)
    with a, b:
        b.exec(SWAP_HANDLER)  # the only reference to the new handler is the wrapper's
        run(a, "threaded")
        run(b, "threaded")
        assert a.eval("w.push(2, ddo(7, b'xyz'))") == "orvo_error_t.ERROR_NONE"
        b.exec("import time\ndeadline = time.monotonic() + 15\n"
               "while not arrivals and time.monotonic() < deadline: time.sleep(0.01)")
        assert b.eval("arrivals") == [[3, 7, A_DIN]]
        assert [e["event"] for e in list(b.events.queue)] == []  # the first handler heard nothing
        close_both(a, b)


SLOW_HANDLER = """
import queue, time
arrived = queue.Queue()
class Slow(orvo.IOrvoApiEvent):
    def ddoReceived(self, size, typeset, origin):
        arrived.put(typeset)
        time.sleep(0.3)
    def dinAccepted(self, din):
        pass
    def atsSyncCompleted(self, din):
        pass
w.setEventHandler(Slow())
"""
# Calls that need the engine; the last one ends the engine threads.
CALLS_DURING_AN_EVENT = [
    "w.availablesPull(0xFFFF)", "w.pull(0xFFFF)", "w.pullPayload(0xFFFF)", "w.getStatus()", "w.listNodes()",
    "w.push(0xFFFF, ddo(1, b'x'))", "w.status(0xFFFF << 48)", "w.setDDOPolicy(orvo.ddo_policy_retry_on_failure)",
    "w.getSyncedTimestamp()", "w.doPerform(orvo.PERFORM_CORE_NO_THREAD)",
]


def test_script_calls_while_an_engine_thread_is_in_the_handler(tmp_path, ports):
    """Each call is made while an engine thread sits in the handler holding the engine: it
    returns only if the call waits for the engine without holding the interpreter, which
    the handler needs to finish. The step at the end first ends the engine threads."""
    a, b = start_pair(tmp_path, ports)
    with a, b:
        run(a, "threaded")
        run(b, "threaded")
        # Once the clocks agree, objects leave in the order they were pushed.
        assert a.eval("w.push(2, ddo(100, b'sync'))") == "orvo_error_t.ERROR_NONE"
        b.wait_event("ddoReceived")
        b.exec(SLOW_HANDLER)
        for typeset in range(1, len(CALLS_DURING_AN_EVENT) + 1):
            assert a.eval(f"w.push(2, ddo({typeset}, b'slow'))") == "orvo_error_t.ERROR_NONE"
        for typeset, call in enumerate(CALLS_DURING_AN_EVENT, start=1):
            assert b.eval("arrived.get(timeout=15)") == typeset
            b.eval(call)
        close_both(a, b)
