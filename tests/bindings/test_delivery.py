"""Objects a node gives up reach the script: the callable set with setDeliveryFailureHandler is
called once per object (from an engine thread too, with the interpreter lock taken there), what
it raises is reported and goes no further, and getDeliveryStatistics counts each loss."""
import sys
import threading

import pytest

import pyorvoiot as orvo
from script_node import free_tcp_port

PEER = 6 << 48


@pytest.fixture
def node():
    w = orvo.OrvoWrapper()
    assert w.doInit(1, 5) == orvo.ERROR_NONE
    # Nobody listens there: nothing pushed to it can leave.
    assert w.map(6, orvo._LINK_INET4, f"127.0.0.1:{free_tcp_port()}") == orvo.ERROR_NONE
    yield w
    w.setDeliveryFailureHandler(None)
    w.doReset()
    w.doEnd()


def push_all(w, payloads):
    for payload in payloads:
        data = orvo.DDO(7)
        data.setPayload(payload)
        assert w.push(6, data) == orvo.ERROR_NONE


def grew(before, after):
    return {key: after[key] - before[key] for key in after if after[key] != before[key]}


@pytest.mark.parametrize("give_up, reason", [
    (lambda w: w.remove(6), "node_removed"),
    (lambda w: w.doEnd(), "engine_stopped"),
    (lambda w: w.unbindNetwork(), "network_left"),
])
def test_each_object_given_up_is_reported_once_with_its_reason_and_counted(node, give_up, reason):
    before = node.getDeliveryStatistics()
    reports = []
    node.setDeliveryFailureHandler(
        lambda din, ddo, why: reports.append((din, ddo.getTypeset(), ddo.getPayloadAsBinary(), why)))
    payloads = [b"object %d" % n for n in range(3)]
    push_all(node, payloads)
    assert give_up(node) == orvo.ERROR_NONE
    assert sorted(report[2] for report in reports) == payloads
    assert {(din, typeset, why) for din, typeset, _, why in reports} == {(PEER, 7, reason)}
    assert grew(before, node.getDeliveryStatistics()) == {"given_up": 3, reason: 3}


def test_an_error_raised_by_the_handler_is_reported_and_the_other_losses_still_come(node):
    unraisable = []
    calls = []

    def handler(din, ddo, reason):
        calls.append(ddo.getPayloadAsBinary())
        if len(calls) == 1:
            raise ValueError("handler broke")

    node.setDeliveryFailureHandler(handler)
    push_all(node, [b"a", b"b", b"c"])
    old_hook = sys.unraisablehook
    sys.unraisablehook = lambda report: unraisable.append((report.exc_type, str(report.exc_value)))
    try:
        assert node.remove(6) == orvo.ERROR_NONE
    finally:
        sys.unraisablehook = old_hook
    assert sorted(calls) == [b"a", b"b", b"c"]
    assert unraisable == [(ValueError, "handler broke")]


def test_a_loss_on_an_engine_thread_reaches_the_script_which_may_call_back_into_the_node(node):
    seen = []
    done = threading.Event()

    def handler(din, ddo, reason):
        # Called back from inside the report: the node is not locked meanwhile.
        seen.append((ddo.getPayloadAsBinary(), reason, threading.get_ident(), node.getDeliveryStatistics()["given_up"]))
        if len(seen) == 2:
            done.set()

    before = node.getDeliveryStatistics()
    node.setDeliveryFailureHandler(handler)
    push_all(node, [b"x", b"y"])
    assert node.doPerform(orvo.PERFORM_CORE_THREAD) == orvo.ERROR_NONE
    assert done.wait(20), seen
    assert sorted(payload for payload, *_ in seen) == [b"x", b"y"]
    assert {reason for _, reason, *_ in seen} == {"retries_exhausted"}
    assert threading.get_ident() not in {thread for _, _, thread, _ in seen}
    assert all(given_up > before["given_up"] for *_, given_up in seen)
    assert grew(before, node.getDeliveryStatistics()) == {"given_up": 2, "retries_exhausted": 2}


def test_the_handler_must_be_callable_and_none_takes_it_out(node):
    with pytest.raises(TypeError):
        node.setDeliveryFailureHandler(5)
    reports = []
    node.setDeliveryFailureHandler(lambda *report: reports.append(report))
    node.setDeliveryFailureHandler(None)
    before = node.getDeliveryStatistics()
    push_all(node, [b"quiet"])
    assert node.remove(6) == orvo.ERROR_NONE
    assert reports == []
    assert grew(before, node.getDeliveryStatistics()) == {"given_up": 1, "node_removed": 1}
