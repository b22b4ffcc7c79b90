"""Streams and probes from Python: two script nodes, each in a process of its own on loopback.
The receiving script reads every chunk with received/receive inside its streamInfoReceived
handler; the sending script uses both send forms. Also the buffer rules of send, the
interpreter lock while a stream call waits, and the probes."""
import threading
import time

import pytest

import pyorvoiot as orvo
from script_node import ScriptNode, free_tcp_port

A_DIN = 1 << 48
B_DIN = 2 << 48
NONE = "orvo_error_t.ERROR_NONE"


def setup_node(node, number, port, peer_number, peer_port):
    assert node.eval(f"w.setupNode(1, {number}, orvo._LINK_INET4, '127.0.0.1:{port}')") == NONE
    assert node.eval(f"w.map({peer_number}, orvo._LINK_INET4, '127.0.0.1:{peer_port}')") == NONE
    assert node.eval("w.doPerform(orvo.PERFORM_CORE_THREAD)") == NONE


def two_nodes(*b_flags):
    ports = free_tcp_port(), free_tcp_port()
    a, b = ScriptNode(), ScriptNode(*b_flags)
    with a, b:
        setup_node(a, 1, ports[0], 2, ports[1])
        setup_node(b, 2, ports[1], 1, ports[0])
        yield a, b
        assert (a.close(), b.close()) == (0, 0), a.transcript() + "\n" + b.transcript()


@pytest.fixture
def pair():
    """A sends, B reads its chunks inside its event handler and keeps up to 1 MiB a stream."""
    for a, b in two_nodes("--read-streams"):
        assert b.eval("w.setOptions(orvo.option_set_rt_buffer_size, 1 << 20)") == NONE
        yield a, b


@pytest.fixture
def holding_pair():
    """A sends, B keeps what arrives without reading it, up to 100 bytes a stream."""
    for a, b in two_nodes():
        assert b.eval("w.setOptions(orvo.option_set_rt_buffer_size, 100)") == NONE
        yield a, b


def stream_event(node, kind):
    event = node.wait_event("streamInfoReceived")
    assert event["args"][:2] == [A_DIN, f"stream_type.{kind}"], event
    return event


def test_blocks_of_every_buffer_form_arrive_in_order(pair):
    a, b = pair
    assert a.eval("w.use(2)") is True
    stream_event(b, "STREAM_OPEN")
    a.exec("import array\n"
           "words = array.array('H', range(1000))\n"
           "raw = bytes(range(256)) * 8")
    blocks = [
        ("b'first block'", b"first block"),
        ("bytearray(b'a bytearray')", b"a bytearray"),
        ("memoryview(raw)[::3]", (bytes(range(256)) * 8)[::3]),   # strided: gathered first
        ("memoryview(raw)[::-1]", (bytes(range(256)) * 8)[::-1]),  # reversed
        ("words", __import__("array").array("H", range(1000)).tobytes()),  # items of two bytes
    ]
    expected = b""
    for expr, data in blocks:
        assert a.eval(f"w.send(2, {expr})") == len(data), expr
        stream_event(b, "STREAM_DATA")
        expected += data
    assert b.eval("bytes(handler.stream_data)") == {"bytes": expected.hex()}
    assert b.eval("(w.received(1), w.receive(1))") == [0, {"bytes": ""}]

    assert a.eval("w.end(2)") is True
    stream_event(b, "STREAM_CLOSE")
    assert a.eval("w.send(2, b'after the end')") == 0


def test_a_chunk_beyond_the_budget_makes_send_report_failure(holding_pair):
    a, b = holding_pair
    assert a.eval("w.use(2)") is True
    stream_event(b, "STREAM_OPEN")
    assert a.eval("w.send(2, bytes(range(60)))") == 60
    stream_event(b, "STREAM_DATA")
    assert a.eval("w.send(2, bytes(50), timeout=100, retry=2)") == 0
    assert b.eval("(w.received(1), w.receive(1), w.received(1))") == [60, {"bytes": bytes(range(60)).hex()}, 0]


def test_send_refuses_buffers_that_are_not_one_dimensional():
    w = orvo.OrvoWrapper()
    try:
        grid = memoryview(bytearray(12)).cast("B", (3, 4))
        with pytest.raises(ValueError, match="^Expected 1-D buffer$"):
            w.send(2, grid)
        with pytest.raises(ValueError, match="^Expected 1-D buffer$"):
            w.send(2, memoryview(b"x").cast("B", ()))  # zero dimensions
        for not_a_buffer in ("text", 5, None):
            with pytest.raises(TypeError, match="incompatible function arguments"):
                w.send(2, not_a_buffer)
        assert w.send(2, b"no stream") == 0
        assert w.send(2, b"") == 0
    finally:
        w.doReset()
        w.doEnd()


def test_waiting_calls_let_other_script_threads_run():
    """use waits for an answer that never comes; another script thread keeps running meanwhile."""
    w = orvo.OrvoWrapper()
    try:
        assert w.setupNode(1, 1, orvo._LINK_INET4, f"127.0.0.1:{free_tcp_port()}") == orvo.ERROR_NONE
        assert w.map(2, orvo._LINK_INET4, f"127.0.0.1:{free_tcp_port()}") == orvo.ERROR_NONE
        assert w.doPerform(orvo.PERFORM_CORE_THREAD) == orvo.ERROR_NONE
        ticks = []
        stop = threading.Event()

        def tick():
            while not stop.is_set():
                ticks.append(1)
                time.sleep(0.001)

        ticker = threading.Thread(target=tick)
        ticker.start()
        time.sleep(0.05)
        before = len(ticks)
        try:
            assert w.use(2, retry=2, timeout=300) is False
            during = len(ticks) - before
            assert w.frisbeeICMP(2, 300, 1) == orvo.ERROR_UNKNOWN
        finally:
            stop.set()
            ticker.join()
        assert during > 0
    finally:
        w.doEnd()


def test_probes_between_two_nodes(pair):
    a, b = pair
    # The first window starts the clock exchange that gates the request; a later one is answered.
    assert a.eval("w.frisbeeICMP(2, 100, 100)") == NONE
    assert a.wait_event("frisbeeReceived")["args"] == [B_DIN]
    assert a.eval("w.getFrisbeeResultDPERF().remote_pkt_counter") == 0
    assert a.eval("w.frisbeeDPERF(2, 100, 1024)") == NONE
    assert a.wait_event("frisbeeDperfCompleted")["args"] == [B_DIN, 100, 1024]
    assert a.eval("(lambda r: (r.remote_pkt_counter, r.remote_data_counter))(w.getFrisbeeResultDPERF())") == \
        [100, 102400]
    assert a.eval("repr(w.getFrisbeeResultDPERF())") == \
        "<pyorvoiot.dperf_info_result remote_pkt_counter=100 remote_data_counter=102400>"
