"""The library's printed texts routed into Python's logging: channel diagnostics and errors of a
node in a script process arrive as records of the "pyorvoiot" logger (from the engine's threads
too) and nothing reaches standard output; a restore's lines as well; turning the route off
brings the standard streams back, and a script that ends while its engine prints exits
cleanly."""
import time

from script_node import ScriptNode, WAIT, free_tcp_port

INET4 = "orvo._LINK_INET4"

ROUTE = """
import logging
import threading

class Keep(logging.Handler):
    def __init__(self):
        super().__init__()
        self.records = []

    def emit(self, record):
        engine = record.thread != threading.main_thread().ident
        self.records.append([record.name, record.levelname, record.getMessage(), engine])

keep = Keep()
logging.getLogger().addHandler(keep)
logging.getLogger().setLevel(logging.DEBUG)
orvo.route_to_logging(True)
"""


def routed_node():
    node = ScriptNode()
    node.exec(ROUTE)
    return node


def library_lines(node):
    """What the node's process wrote on standard output besides its JSON replies and events."""
    return [line for line in node.lines if not line.startswith("{")]


def wait_for_record(node, start, timeout=WAIT, engine=None):
    """The records starting with that text (emitted on an engine thread or not, when asked)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        found = [r for r in node.eval("keep.records") if r[2].startswith(start) and engine in (None, r[3])]
        if found:
            return found
        time.sleep(0.05)
    raise AssertionError(f"no record starting {start!r}: {node.eval('keep.records')}\n{node.transcript()}")


def test_channel_diagnostics_and_errors_become_records_and_leave_stdout_alone(tmp_path):
    port_a, port_b, refused = free_tcp_port(), free_tcp_port(), free_tcp_port()
    backup = tmp_path / "a.backup"
    with routed_node() as a, ScriptNode() as b:
        assert b.eval(f"w.setupNode(1, 2, {INET4}, '127.0.0.1:{port_b}')") == "orvo_error_t.ERROR_NONE"
        assert b.eval(f"w.map(1, {INET4}, '127.0.0.1:{port_a}')") == "orvo_error_t.ERROR_NONE"
        assert b.eval("w.doPerform(orvo.PERFORM_CORE_THREAD)") == "orvo_error_t.ERROR_NONE"
        assert a.eval(f"w.setupNode(1, 1, {INET4}, '127.0.0.1:{port_a}')") == "orvo_error_t.ERROR_NONE"
        assert a.eval(f"w.map(2, {INET4}, '127.0.0.1:{port_b}')") == "orvo_error_t.ERROR_NONE"
        assert a.eval(f"w.map(3, {INET4}, '127.0.0.1:{refused}')") == "orvo_error_t.ERROR_NONE"
        assert a.eval("w.setDDOPolicy(orvo.ddo_policy_retry_on_failure)") == "orvo_error_t.ERROR_NONE"
        assert a.eval("w.doPerform(orvo.PERFORM_CORE_THREAD)") == "orvo_error_t.ERROR_NONE"

        # Pushed while the engine's core thread is idle, data goes out on the script's thread,
        # which opens the channel: the record comes from that thread.
        assert a.eval("w.push(2, ddo(42, b'to b'))") == "orvo_error_t.ERROR_NONE"
        b.wait_event("ddoReceived")
        opened = wait_for_record(a, f"Channel index 1: mapped 1, link 2, address URI 127.0.0.1:{port_b}")
        assert opened[0][:2] == ["pyorvoiot", "INFO"]
        assert not opened[0][3], "logged on the script's thread"

        # A ping sends on the script's thread: its records are there when the call returns.
        a.exec("keep.records.clear()")
        assert a.eval("w.frisbeeICMP(3, 10, 1)") == "orvo_error_t.ERROR_UNKNOWN"
        records = a.eval("keep.records")
        assert ["pyorvoiot", "WARNING", "connect: Connection refused", False] in records
        assert any(r[1] == "INFO" and r[2].startswith(f"Failed to open channel for DIN {3 << 48} on channel index ")
                   for r in records), records
        assert all(not r[2].endswith("\n") for r in records)

        assert a.eval(f"w.storeConfiguration({str(backup)!r})") is True

        # Off again: the texts go to the process's own streams. (A node that failed to connect
        # waits before it tries again, so another one is pinged.)
        assert a.eval(f"w.map(4, {INET4}, '127.0.0.1:{refused}')") == "orvo_error_t.ERROR_NONE"
        a.exec("keep.records.clear(); orvo.route_to_logging(False)")
        assert a.eval("w.frisbeeICMP(4, 10, 1)") == "orvo_error_t.ERROR_UNKNOWN"
        assert a.eval("keep.records") == []
        assert a.close() == 0
        assert library_lines(a)[-2:] == ["Driver counter: 1", f"Failed to open channel for DIN {4 << 48} on channel index 3"]
        assert a.errors == ["connect: Connection refused"]

    # The node restored from the backup reports each restored channel as a record.
    with routed_node() as restored:
        assert restored.eval(f"w.loadConfiguration({str(backup)!r})") is True
        lines = [r[2] for r in restored.eval("keep.records") if r[2].startswith("Restored channel ")]
        assert f"Restored channel 1 for node DIN {2 << 48}" in lines, restored.eval("keep.records")
        assert restored.close() == 0
        assert library_lines(restored) == [] and restored.errors == []


def test_a_script_ending_while_its_engine_prints_exits_cleanly():
    refused = free_tcp_port()
    with routed_node() as a:
        assert a.eval(f"w.setupNode(1, 1, {INET4}, '127.0.0.1:{free_tcp_port()}')") == "orvo_error_t.ERROR_NONE"
        assert a.eval(f"w.map(3, {INET4}, '127.0.0.1:{refused}')") == "orvo_error_t.ERROR_NONE"
        assert a.eval("w.setOptions(orvo.option_set_max_ddo_retry, 1000)") == "orvo_error_t.ERROR_NONE"
        assert a.eval("w.setDDOPolicy(orvo.ddo_policy_retry_on_failure)") == "orvo_error_t.ERROR_NONE"
        # Pushed before the engine's threads run, the object is first tried by the core thread,
        # which keeps trying (and printing: records from an engine thread) while the script ends
        # without stopping it.
        assert a.eval("w.push(3, ddo(42, b'never'))") == "orvo_error_t.ERROR_NONE"
        assert a.eval("w.doPerform(orvo.PERFORM_CORE_THREAD)") == "orvo_error_t.ERROR_NONE"
        wait_for_record(a, "connect: ", engine=True)
        assert a.close() == 0
        assert not any("Fatal" in line or "Traceback" in line for line in a.errors), a.transcript()
