"""Event handler bridge: a script subclass of IOrvoApiEvent receives library events raised
on a plain C++ thread or on the script's own thread, with the arguments converted to script
values; a missing or failing method is reported and later events still arrive."""

import sys
import threading

import pytest

import pyorvoiot
import orvo_testhooks as hooks

U64_MAX = 2**64 - 1
HIGH = 0xABCD << 48
NAMES = ["ddoReceived", "dinAccepted", "frisbeeReceived", "nodeStateReceived", "atsSyncCompleted",
         "frisbeeDperfCompleted", "networkDiscovered", "nodeConnectedToNetwork", "streamInfoReceived"]

# (code, value1, value2, value3) as the engine raises it, and the call the script must get.
EVENT_TABLE = [
    ((1001, 10, 42, 0x1234), ("ddoReceived", 10, 42, 4660)),
    ((1001, HIGH | 0xFFFFFFF6, HIGH | 0x2A, U64_MAX), ("ddoReceived", -10, 42, U64_MAX)),
    ((1002, U64_MAX, 1, 2), ("dinAccepted", U64_MAX)),
    ((1003, 77, 1, 2), ("frisbeeReceived", 77)),
    ((1004, 78, 1, 2), ("nodeStateReceived", 78)),
    ((1005, 79, 1, 2), ("atsSyncCompleted", 79)),
    ((1006, 80, HIGH | 7, HIGH | 0xFFFFFFFF), ("frisbeeDperfCompleted", 80, 7, 0xFFFFFFFF)),
    ((1007, 81, U64_MAX, HIGH | 2), ("networkDiscovered", 81, U64_MAX, pyorvoiot.link_t._LINK_INET4)),
    ((1008, 0x1000000000000001, 82, 3), ("nodeConnectedToNetwork", 0x1000000000000001, 82)),
    ((1009, 83, HIGH | 0x100, 5), ("streamInfoReceived", 83, pyorvoiot.stream_type.STREAM_OPEN, 5)),
    ((1009, 84, 0x101, HIGH | 6), ("streamInfoReceived", 84, pyorvoiot.stream_type.STREAM_DATA, 6)),
    ((1009, 85, 0x102, 7), ("streamInfoReceived", 85, pyorvoiot.stream_type.STREAM_CLOSE, 7)),
]
RAW_EVENTS = [raw for raw, _ in EVENT_TABLE]
EXPECTED_CALLS = [call for _, call in EVENT_TABLE]


class Recorder(pyorvoiot.IOrvoApiEvent):
    """Implements all nine methods and keeps each call with the thread it came on."""

    def __init__(self):
        super().__init__()
        self.calls = []
        self.threads = set()

    def _record(self, *call):
        self.calls.append(call)
        self.threads.add(threading.get_ident())

    def ddoReceived(self, size, typeset, origin):
        self._record("ddoReceived", size, typeset, origin)

    def dinAccepted(self, din):
        self._record("dinAccepted", din)

    def frisbeeReceived(self, din):
        self._record("frisbeeReceived", din)

    def nodeStateReceived(self, din):
        self._record("nodeStateReceived", din)

    def atsSyncCompleted(self, din):
        self._record("atsSyncCompleted", din)

    def frisbeeDperfCompleted(self, din, first, second):
        self._record("frisbeeDperfCompleted", din, first, second)

    def networkDiscovered(self, din, sid, link):
        self._record("networkDiscovered", din, sid, link)

    def nodeConnectedToNetwork(self, sid, din):
        self._record("nodeConnectedToNetwork", sid, din)

    def streamInfoReceived(self, din, kind, value):
        self._record("streamInfoReceived", din, kind, value)


class OnlyData(pyorvoiot.IOrvoApiEvent):
    def __init__(self):
        super().__init__()
        self.received = []

    def ddoReceived(self, size, typeset, origin):
        self.received.append((size, typeset, origin))


class Bare(pyorvoiot.IOrvoApiEvent):
    pass


def types_of(call):
    return [type(value) for value in call]


def test_handler_class_is_registered_after_ddo_with_its_docstring():
    names = list(vars(pyorvoiot))
    assert names.index("DDO") < names.index("IOrvoApiEvent")
    assert pyorvoiot.IOrvoApiEvent.__doc__ == "Base class for Orvo event handlers"
    assert isinstance(pyorvoiot.IOrvoApiEvent(), pyorvoiot.IOrvoApiEvent)


def test_every_event_reaches_the_script_from_a_plain_cpp_thread():
    handler = Recorder()
    hooks.dispatch_from_thread(handler, RAW_EVENTS)
    assert handler.calls == EXPECTED_CALLS
    assert [types_of(c) for c in handler.calls] == [types_of(c) for c in EXPECTED_CALLS]
    assert handler.threads and threading.get_ident() not in handler.threads


@pytest.mark.parametrize("dispatch", [hooks.dispatch_here, hooks.dispatch_released],
                         ids=["lock held (nesting)", "lock released"])
def test_events_raised_on_the_script_thread_reach_the_script(dispatch):
    handler = Recorder()
    dispatch(handler, RAW_EVENTS)
    assert handler.calls == EXPECTED_CALLS
    assert handler.threads == {threading.get_ident()}


def test_missing_method_is_reported_and_the_thread_goes_on(capfd):
    handler = OnlyData()
    hooks.dispatch_from_thread(handler, [(1009, 5, 0, 0), (1001, 10, 42, 0x1234)])
    assert handler.received == [(10, 42, 4660)]
    assert capfd.readouterr().err == (
        'Event handler error: Tried to call pure virtual function "IOrvoApiEvent::streamInfoReceived"\n')


def test_each_missing_method_names_its_own_operation(capfd):
    hooks.dispatch_from_thread(Bare(), [(code, 1, 2, 3) for code in range(1001, 1010)])
    expected = "".join(
        f'Event handler error: Tried to call pure virtual function "IOrvoApiEvent::{name}"\n' for name in NAMES)
    assert capfd.readouterr().err == expected


class Failing(Recorder):
    def ddoReceived(self, size, typeset, origin):
        raise ValueError("bad payload")

    def dinAccepted(self, din):
        raise SystemExit(3)


def test_script_error_is_reported_and_later_events_still_arrive(capfd):
    unraisable = []
    old_hook = sys.unraisablehook
    sys.unraisablehook = lambda report: unraisable.append((report.exc_type, str(report.object)))
    try:
        handler = Failing()
        hooks.dispatch_from_thread(handler, [(1001, 1, 2, 3), (1002, 4, 0, 0), (1003, 5, 0, 0)])
    finally:
        sys.unraisablehook = old_hook
    assert handler.calls == [("frisbeeReceived", 5)]
    assert unraisable == [(ValueError, "IOrvoApiEvent::ddoReceived"), (SystemExit, "IOrvoApiEvent::dinAccepted")]
    assert capfd.readouterr().err == ("Event handler error: ValueError: bad payload\n"
                                      "Event handler error: SystemExit: 3\n")
