"""Per-peer figures as a script reads them: two nodes in script processes of their own exchange
objects over loopback, and each one's getPeerStatistics() counts exactly what went each way;
a peer killed shows as disconnected within its time-out, objects for it are given up under
their reason, a node found by locate is routed through its neighbour, the node's own figures
(connections, budgets, events) follow, and a script serves them over HTTP."""
import signal
import urllib.error
import urllib.request

import pytest

import pyorvoiot as orvo
from polling import wait_until
from script_node import ScriptNode, free_tcp_port

A_DIN, B_DIN = 1 << 48, 2 << 48
INET4 = "orvo._LINK_INET4"
WAIT = 15.0
BUDGET = 1 << 16
PAYLOADS_TO_A = [b"x" * 5, b"y" * 100, b"z" * 1000]
PAYLOADS_TO_B = [b"hello", b"w" * 64]


def peer(node, din):
    found = [p for p in node.eval("w.getPeerStatistics()") if p["din"] == din]
    assert len(found) == 1, found
    return found[0]


@pytest.fixture
def pair():
    ports = free_tcp_port(), free_tcp_port()
    a, b = ScriptNode(), ScriptNode()
    for node, din, port, other, other_port in ((a, 1, ports[0], 2, ports[1]), (b, 2, ports[1], 1, ports[0])):
        assert node.eval(f"w.setupNode(1, {din}, {INET4}, '127.0.0.1:{port}')") == "orvo_error_t.ERROR_NONE"
        assert node.eval(f"w.map({other}, {INET4}, '127.0.0.1:{other_port}')") == "orvo_error_t.ERROR_NONE"
        node.eval("w.setDDOPolicy(orvo.ddo_policy_retry_on_failure)")
        for option in ("option_set_ddo_tx_buffer_size", "option_set_ddo_rx_buffer_size"):
            node.eval(f"w.setOptions(orvo.{option}, {BUDGET})")
        assert node.eval("w.doPerform(orvo.PERFORM_CORE_THREAD)") == "orvo_error_t.ERROR_NONE"
    yield a, b
    for node in (a, b):
        if node.proc.poll() is None:
            node.close()


def push_all(node, din, payloads):
    for payload in payloads:
        assert node.eval(f"w.push({din}, ddo(42, {payload!r}))") == "orvo_error_t.ERROR_NONE"


def test_objects_and_bytes_each_way_agree_with_what_was_pushed(pair):
    a, b = pair
    push_all(b, 1, PAYLOADS_TO_A)
    push_all(a, 2, PAYLOADS_TO_B)
    for node, count in ((a, len(PAYLOADS_TO_A)), (b, len(PAYLOADS_TO_B))):
        for _ in range(count):
            node.wait_event("ddoReceived")

    at_a, at_b = peer(a, B_DIN), peer(b, A_DIN)
    expected_a = {"objects_in": 3, "bytes_in": 1105, "objects_out": 2, "bytes_out": 69}
    expected_b = {"objects_in": 2, "bytes_in": 69, "objects_out": 3, "bytes_out": 1105}
    for figures, expected in ((at_a, expected_a), (at_b, expected_b)):
        assert {key: figures[key] for key in expected} == expected, figures
        assert figures["state"] == "connected" and figures["connections"] >= 1, figures
        assert figures["clock"] == "in_sync", figures
        assert figures["queued"] == 0 and figures["given_up"] == 0, figures
        assert figures["last_heard_ms"] is not None and 0 <= figures["last_heard_ms"] < WAIT * 1000, figures
    assert [p["din"] for p in a.eval("w.getPeerStatistics()")] == [B_DIN], "the node lists itself"

    node = a.eval("w.getNodeStatistics()")
    assert node["din"] == A_DIN and node["connections_used"] >= 1
    assert node["connections_capacity"] >= node["connections_used"]
    # The three objects wait to be pulled: payload plus 40 bytes each.
    assert (node["rx_budget_used"], node["tx_budget_used"]) == (1105 + 3 * 40, 0)
    assert (node["rx_budget_size"], node["tx_budget_size"]) == (BUDGET, BUDGET)
    assert node["events_delivered"] >= 4  # clock agreement and three arrivals


def test_a_killed_peer_shows_disconnected_and_what_is_given_up_appears_under_its_reason(pair):
    a, b = pair
    push_all(a, 2, PAYLOADS_TO_B)
    b.wait_event("ddoReceived")
    b.wait_event("ddoReceived")
    assert peer(a, B_DIN)["state"] == "connected"

    b.proc.send_signal(signal.SIGKILL)
    b.proc.wait(timeout=WAIT)
    wait_until("B shows as disconnected at A", lambda: peer(a, B_DIN)["state"] == "disconnected", WAIT)

    # Nothing listens for B any more: one object spends its two retries and is given up.
    a.exec("reports = []")
    a.exec("w.setDeliveryFailureHandler(lambda din, ddo, reason: reports.append((din, reason)))")
    a.eval("w.setOptions(orvo.option_set_max_ddo_retry, 2)")
    retried_before = peer(a, B_DIN)["retries"]  # the first object's wait for the clocks cost one
    push_all(a, 2, [b"lost"])
    wait_until("the object is given up", lambda: a.eval("reports"), WAIT)
    assert a.eval("reports") == [[B_DIN, "retries_exhausted"]]
    figures = peer(a, B_DIN)
    assert (figures["given_up"], figures["retries_exhausted"]) == (1, 1), figures
    assert figures["retries"] - retried_before == 2, figures
    assert figures["objects_out"] == 2 and figures["queued"] == 0, figures
    assert figures["last_heard_ms"] is not None, figures
    b.exit_code = -signal.SIGKILL  # killed on purpose: nothing to check at its end


def test_a_node_found_by_locate_shows_as_routed_through_its_neighbour():
    ports = [free_tcp_port() for _ in range(3)]
    nodes = [ScriptNode() for _ in range(3)]
    try:
        for number, node in enumerate(nodes, start=1):
            node.eval(f"w.setupNode(1, {number}, {INET4}, '127.0.0.1:{ports[number - 1]}')")
            node.eval("w.setAcceptRequestsLevel(orvo.trust_mapped_and_routed_and_same_network)")
            for neighbour in (number - 1, number + 1):
                if 1 <= neighbour <= 3:
                    node.eval(f"w.map({neighbour}, {INET4}, '127.0.0.1:{ports[neighbour - 1]}')")
            assert node.eval("w.doPerform(orvo.PERFORM_CORE_THREAD)") == "orvo_error_t.ERROR_NONE"
        a, b, c = nodes
        assert a.eval(f"w.locate({3 << 48})") == "orvo_error_t.ERROR_NONE"
        push_all(a, 3 << 48, [b"over two hops"])
        assert c.wait_event("ddoReceived")["args"][2] == A_DIN

        via_b = peer(a, 3 << 48)
        assert (via_b["state"], via_b["via"], via_b["connections"]) == ("routed", B_DIN, 0), via_b
        assert (via_b["objects_out"], via_b["bytes_out"]) == (1, 13), via_b
        assert peer(a, B_DIN)["state"] == "connected"
        assert (peer(c, A_DIN)["objects_in"], peer(c, A_DIN)["bytes_in"]) == (1, 13)
    finally:
        for node in nodes:
            node.close()


def test_a_script_serves_the_metrics_until_it_stops_them(w):
    assert w.doInit(1, 9) == orvo.ERROR_NONE
    port = w.serveMetrics("0")
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=WAIT) as answer:
        assert 'orvo_node_info{din="0x0009000000000000",sid="0x0001000000000000"} 1' in answer.read().decode()
    with pytest.raises(ValueError, match="cannot serve metrics on 0"):
        w.serveMetrics("0")  # serves already
    w.stopMetrics()
    with pytest.raises(urllib.error.URLError):
        urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=WAIT)
    with pytest.raises(ValueError, match="cannot serve metrics on 127.0.0.1:65536"):
        w.serveMetrics("127.0.0.1:65536")
