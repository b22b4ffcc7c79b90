"""Ending a node from a script: deleting the wrapper stops the engine, and a script that just
ends while its engine threads run (events arriving, timed steps pending) exits cleanly."""
import os
import socket
import subprocess
import sys
import textwrap

import pytest

from child_end import sanitizer_report
from script_node import ScriptNode, free_tcp_port

HANDLER = """
import pyorvoiot as orvo

class Handler(orvo.IOrvoApiEvent):
    def ddoReceived(self, size, typeset, origin):
        print("ddoReceived", typeset, flush=True)
    def dinAccepted(self, din):
        pass
    def atsSyncCompleted(self, din):
        pass
    def networkDiscovered(self, din, sid, link):
        pass
"""


def run_script(body, port):
    code = HANDLER + textwrap.dedent(body).replace("PORT", str(port))
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert not sanitizer_report(done.stderr), sanitizer_report(done.stderr)
    return done


def thread_count():
    return len(os.listdir("/proc/self/task"))


@pytest.mark.parametrize("body", [
    """
    w = orvo.OrvoWrapper(None, Handler())
    assert w.setupNode(1, 1, orvo._LINK_INET4, "127.0.0.1:PORT") == orvo.ERROR_NONE
    assert w.doPerform(orvo.PERFORM_CORE_THREAD) == orvo.ERROR_NONE
    print("running", flush=True)
    """,
    # Discovery leaves a timed step behind (the accept policy's return); the beacons go to
    # the loopback subnet of the driver's address.
    """
    w = orvo.OrvoWrapper(None, Handler())
    assert w.setupNode(1, 1, orvo._LINK_INET4, "127.0.0.1:PORT") == orvo.ERROR_NONE
    assert w.doPerform(orvo.PERFORM_CORE_THREAD) == orvo.ERROR_NONE
    assert w.discovery() == orvo.ERROR_NONE
    print("running", flush=True)
    """,
    # Stepped, then left as it is.
    """
    w = orvo.OrvoWrapper(None, Handler())
    assert w.setupNode(1, 1, orvo._LINK_INET4, "127.0.0.1:PORT") == orvo.ERROR_NONE
    assert w.discovery() == orvo.ERROR_NONE
    w.doPerform(orvo.PERFORM_CORE_NO_THREAD)
    print("running", flush=True)
    """,
], ids=["threaded", "threaded after discovery", "stepped after discovery"])
def test_a_script_that_ends_without_deleting_its_wrapper_exits_cleanly(body):
    done = run_script(body, free_tcp_port())
    assert (done.returncode, "running" in done.stdout) == (0, True), done.stdout + done.stderr


def test_a_script_that_ends_while_events_arrive_exits_cleanly(tmp_path):
    """B's script ends while A keeps pushing to it and B's engine threads deliver events."""
    ports = free_tcp_port(), free_tcp_port()
    with ScriptNode() as a, ScriptNode() as b:
        for node, own, other, port, other_port in ((a, 1, 2, *ports), (b, 2, 1, *reversed(ports))):
            assert node.eval(f"w.setupNode(1, {own}, orvo._LINK_INET4, '127.0.0.1:{port}')") == "orvo_error_t.ERROR_NONE"
            assert node.eval(f"w.map({other}, orvo._LINK_INET4, '127.0.0.1:{other_port}')") == "orvo_error_t.ERROR_NONE"
            node.eval("w.setDDOPolicy(orvo.ddo_policy_retry_on_failure)")
            assert node.eval("w.doPerform(orvo.PERFORM_CORE_THREAD)") == "orvo_error_t.ERROR_NONE"
        assert a.eval("w.push(2, ddo(1, b'first'))") == "orvo_error_t.ERROR_NONE"
        b.wait_event("ddoReceived")
        a.exec("for i in range(1000): w.push(2, ddo(2, bytes(100)))")
        b.wait_event("ddoReceived")
        assert b.close() == 0, b.transcript()
        assert a.close() == 0, a.transcript()


def test_deleting_the_wrapper_stops_the_node():
    import pyorvoiot as orvo

    port = free_tcp_port()
    before = thread_count()
    wrapper = orvo.OrvoWrapper(None, orvo.IOrvoApiEvent())
    assert wrapper.setupNode(1, 1, orvo._LINK_INET4, f"127.0.0.1:{port}") == orvo.ERROR_NONE
    assert wrapper.doPerform(orvo.PERFORM_CORE_THREAD) == orvo.ERROR_NONE
    assert thread_count() == before + 2
    socket.create_connection(("127.0.0.1", port), timeout=5).close()
    del wrapper
    assert thread_count() == before
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection(("127.0.0.1", port), timeout=5).close()
