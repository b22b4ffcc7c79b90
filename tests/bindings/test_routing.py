"""Locate and fetch-all from scripts: three script-driven nodes in a line A - B - C, each
mapping only its neighbours; and a Ctrl-C while a script waits in locate or getAllNodes,
which ends the wait and leaves the node working."""
import os
import signal
import socket
import subprocess
import sys
import textwrap

import pytest

import pyorvoiot as orvo
from child_end import check_end
from script_node import ScriptNode, free_tcp_port

NETWORK = 1


def din(number):
    return number << 48


@pytest.fixture
def line(request):
    """A, B and C on loopback; A runs without engine threads when the test asks for it (its
    waiting calls run the engine themselves; afterwards its script loop steps it)."""
    threaded_a = request.param
    ports = [free_tcp_port() for _ in range(3)]
    nodes = [ScriptNode() for _ in range(3)]
    try:
        for number, node in enumerate(nodes, start=1):
            node.exec(f"assert w.setupNode({NETWORK}, {number}, orvo._LINK_INET4, '127.0.0.1:{ports[number - 1]}')"
                      " == orvo.ERROR_NONE")
            node.exec("w.setAcceptRequestsLevel(orvo.trust_mapped_and_routed_and_same_network)")
            for neighbour in (number - 1, number + 1):
                if 1 <= neighbour <= 3:
                    node.exec(f"assert w.map({din(neighbour)}, orvo._LINK_INET4, '127.0.0.1:{ports[neighbour - 1]}')"
                              " == orvo.ERROR_NONE")
            if number != 1 or threaded_a:
                node.exec("assert w.doPerform(orvo.PERFORM_CORE_THREAD) == orvo.ERROR_NONE")
        yield nodes
    finally:
        for node in nodes:
            node.close()


@pytest.mark.parametrize("line", [True, False], ids=["threads", "no threads"], indirect=True)
def test_a_locates_c_two_hops_away_and_sends_it_data(line):
    a, b, c = line
    assert a.eval("w.getLocateResult()") is None
    assert a.eval("w.locate(1)") == "orvo_error_t.ERROR_NONE"  # itself
    assert a.eval(f"w.locate({din(3)})") == "orvo_error_t.ERROR_NONE"
    path = a.eval("w.getLocateResult()")
    assert path["din"] == din(3) and path["via"] == din(2)
    assert path["link_mask"] == 1 << int(orvo._LINK_INET4)
    assert path["path_rate"] == 55000 // max(path["path_delay"], 1)
    a.exec("node.stepping = True")
    assert a.eval(f"w.push({din(3)}, ddo(7, b'over two hops'))") == "orvo_error_t.ERROR_NONE"
    assert c.wait_event("ddoReceived")["args"] == [13, 7, din(1)]
    assert c.eval(f"w.pullPayload({din(1)})") == ["orvo_error_t.ERROR_NONE", 7, {"bytes": b"over two hops".hex()}]
    a.exec("node.stepping = False")
    assert sorted(a.eval(f"w.getAllNodes({din(NETWORK)})")) == [din(2), din(3)]
    assert a.eval(f"w.getAllNodes({din(NETWORK + 1)})") == []


@pytest.mark.parametrize("line", [True], ids=["threads"], indirect=True)
def test_search_for_a_node_nobody_knows_fails_after_its_timeout(line):
    a, _, _ = line
    assert a.eval(f"w.locate({din(9)}, 200, 10)") == "orvo_error_t.ERROR_DIN_UNKNOWN"
    assert a.eval(f"w.locate(din={din(3)}, timeout=5000, ttl=1)") == "orvo_error_t.ERROR_DIN_UNKNOWN"
    assert a.eval(f"w.locate(din={din(3)}, ttl=2)") == "orvo_error_t.ERROR_NONE"


# ---- Ctrl-C while a script waits ----

INTERRUPTED_SCRIPT = """
import sys
import pyorvoiot as orvo

port, neighbour_port, threads, call = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3] == "threads", sys.argv[4]
w = orvo.OrvoWrapper()
assert w.setupNode(1, 1, orvo._LINK_INET4, f"127.0.0.1:{port}") == orvo.ERROR_NONE
w.setAcceptRequestsLevel(orvo.trust_all)
assert w.map(2 << 48, orvo._LINK_INET4, f"127.0.0.1:{neighbour_port}") == orvo.ERROR_NONE
if threads:
    assert w.doPerform(orvo.PERFORM_CORE_THREAD) == orvo.ERROR_NONE
w.setOptions(orvo.option_set_fetch_timeout, 600000)
print("waiting", flush=True)
try:
    if call == "locate":
        w.locate(9 << 48, 600000, 10)
    else:
        w.getAllNodes(1 << 48)
    print("not interrupted", flush=True)
except KeyboardInterrupt:
    print("interrupted", flush=True)
w.setOptions(orvo.option_set_fetch_timeout, 100)
print("then", w.locate(9 << 48, 100, 10).name, w.getAllNodes(1 << 48), flush=True)
w.doEnd()
"""


@pytest.mark.parametrize("threads", ["threads", "no threads"])
@pytest.mark.parametrize("call", ["locate", "getAllNodes"])
def test_ctrl_c_ends_the_wait_and_the_node_still_works(call, threads):
    with socket.socket() as neighbour:
        neighbour.bind(("127.0.0.1", 0))
        neighbour.listen(1)
        neighbour.settimeout(15)
        script = subprocess.Popen(
            [sys.executable, "-c", textwrap.dedent(INTERRUPTED_SCRIPT), str(free_tcp_port()),
             str(neighbour.getsockname()[1]), threads, call],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            assert script.stdout.readline() == "waiting\n"
            # The request reaching the neighbour shows the script is inside the call.
            connection, _ = neighbour.accept()
            with connection:
                connection.settimeout(15)
                received = b""
                while len(received) < 42:  # connection header, then the request's typeset
                    chunk = connection.recv(42 - len(received))
                    assert chunk, "the neighbour's connection closed early"
                    received += chunk
                script.send_signal(signal.SIGINT)
                out, err = script.communicate(timeout=60)
        finally:
            if script.poll() is None:
                script.kill()
                script.wait()
    lines = [line for line in out.splitlines() if line in ("interrupted", "not interrupted") or
             line.startswith("then ")]
    assert lines == ["interrupted", "then ERROR_DIN_UNKNOWN []"], out + err
    check_end("interrupted script", script.returncode, err)
