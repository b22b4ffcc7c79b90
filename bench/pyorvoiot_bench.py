"""The measuring node of the benchmark, driven from Python through pyorvoiot.

    python3 pyorvoiot_bench.py --result-fd FD --port PORT --peer-port PORT --size BYTES
                               --round-trips N --objects N --cap SECONDS

orvo_bench starts this script next to its C++ echo node (node 2, listening on --peer-port);
the script is node 1 on --port. It runs the round trips and the push series of the C++
measuring node (bench/Measurement.cpp) with the same object kinds, time limits and report,
and writes the same "name value" lines to the descriptor FD.
"""
import argparse
import collections
import os
import struct
import sys
import threading
import time

import pyorvoiot as orvo

# Object kinds (typesets), as in bench/Measurement.h.
ECHO, STREAM_BEGIN, STREAM, STREAM_REPORT = 1, 2, 3, 4
PROBER_NUMBER, ECHO_NUMBER = 1, 2
ECHO_DIN = ECHO_NUMBER << 48
BUDGET = 16 * 1024 * 1024
WARM_UPS = 5
SETUP_SECONDS = 30  # the first objects also wait for the nodes' clock exchange
TRIP_SECONDS = 20  # one round trip at most, even past the cap
REPORT_SECONDS = 30  # the receiver's report at most, after the deadline
ROOM_WAIT_SECONDS = 0.00005


class BenchFailure(Exception):
    pass


class Arrivals(orvo.IOrvoApiEvent):
    """Pulls every arriving object at once, on the engine's thread, and queues it for the
    measuring thread."""

    def __init__(self):
        super().__init__()
        self.node = None
        self.queue = collections.deque()
        self.changed = threading.Condition()

    def ddoReceived(self, size, typeset, origin):
        code, kind, payload = self.node.pullPayload(origin)
        if code == orvo.ERROR_NONE:
            with self.changed:
                self.queue.append((kind, payload))
                self.changed.notify()

    def next(self, limit):
        """The next (kind, payload) pulled, or None when none comes before the limit."""
        with self.changed:
            if not self.changed.wait_for(lambda: self.queue, max(0.0, limit - time.monotonic())):
                return None
            return self.queue.popleft()

    def ignore(self, *args):
        """Every other event is of no interest here."""

    dinAccepted = atsSyncCompleted = nodeStateReceived = frisbeeReceived = ignore
    frisbeeDperfCompleted = networkDiscovered = nodeConnectedToNetwork = streamInfoReceived = ignore


class Prober:
    def __init__(self, port, peer_port):
        self.arrivals = Arrivals()
        self.node = orvo.OrvoWrapper(None, self.arrivals)
        self.arrivals.node = self.node
        self.check(self.node.doInit(1, PROBER_NUMBER), "init")
        self.check(self.node.enableDriver(orvo._LINK_INET4, f"127.0.0.1:{port}"), "driver")
        self.check(self.node.map(ECHO_NUMBER, orvo._LINK_INET4, f"127.0.0.1:{peer_port}"), "map")
        self.node.setDiscoveryState(orvo.discovery_off)
        # Data to a node whose clock is not yet synchronised is refused once and retried.
        self.node.setDDOPolicy(orvo.ddo_policy_retry_on_failure)
        self.node.setOptions(orvo.option_set_max_ddo_retry, 15)
        self.node.setOptions(orvo.option_set_ddo_tx_buffer_size, BUDGET)
        self.node.setOptions(orvo.option_set_ddo_rx_buffer_size, BUDGET)
        self.check(self.node.doPerform(orvo.PERFORM_CORE_THREAD), "engine threads")

    def check(self, code, what):
        if code != orvo.ERROR_NONE:
            raise BenchFailure(f"{what} failed: {self.node.errorToString(code)}")

    def send(self, ddo, limit):
        """Pushes, waiting while the transmit budget is used up; False when the limit passes first."""
        while True:
            code = self.node.push(ECHO_DIN, ddo)
            if code == orvo.ERROR_NONE:
                return True
            if code != orvo.ERROR_TX_QUEUE_FULL or time.monotonic() >= limit:
                return False
            time.sleep(ROOM_WAIT_SECONDS)

    def receive(self, kind, limit):
        """The payload of the next arrival, which must be of the given kind; None otherwise."""
        got = self.arrivals.next(limit)
        return got[1] if got is not None and got[0] == kind else None

    def round_trip(self, ddo, seconds):
        limit = time.monotonic() + seconds
        return self.send(ddo, limit) and self.receive(ECHO, limit) is not None


def make_ddo(kind, payload):
    ddo = orvo.DDO(kind)
    ddo.setPayload(payload)
    return ddo


def pattern(size):
    """The payload of the C++ measuring node: byte i is (i * 31 + 7) mod 256."""
    return bytes((i * 31 + 7) & 0xFF for i in range(size))


def summarise(samples):
    ordered = sorted(samples)
    if not ordered:
        return 0.0, 0.0
    rank = max(1, -(-99 * len(ordered) // 100))
    return ordered[len(ordered) // 2], ordered[rank - 1]


def measure_round_trips(prober, args, report):
    echo = make_ddo(ECHO, pattern(args.size))
    for _ in range(WARM_UPS):
        if not prober.round_trip(echo, SETUP_SECONDS):
            raise BenchFailure("no echo of the warm-up objects")
    samples = []
    cap = time.monotonic() + args.cap
    ok = True
    while len(samples) < args.round_trips and time.monotonic() < cap:
        sent = time.perf_counter()
        if not prober.round_trip(echo, TRIP_SECONDS):
            ok = False
            break
        samples.append((time.perf_counter() - sent) * 1000.0)
    median, p99 = summarise(samples)
    report("rtt_median_ms", median)
    report("rtt_p99_ms", p99)
    report("rtt_samples", len(samples))
    if not ok or not samples:
        raise BenchFailure("an echo did not come back")


def measure_push(prober, args, report):
    deadline_ns = time.monotonic_ns() + int(args.cap * 1e9)
    deadline = deadline_ns / 1e9
    begin = make_ddo(STREAM_BEGIN, struct.pack("<QQ", deadline_ns, args.objects))
    if not prober.send(begin, deadline):
        raise BenchFailure("the series could not begin")
    chunk = make_ddo(STREAM, pattern(args.size))
    start_ns = time.monotonic_ns()
    pushed = 0
    ok = True
    while pushed < args.objects and time.monotonic() < deadline:
        if not prober.send(chunk, deadline):
            ok = time.monotonic() >= deadline  # no room before the cap is the cap, not a failure
            break
        pushed += 1
    body = prober.receive(STREAM_REPORT, deadline + REPORT_SECONDS)
    ok = ok and body is not None and len(body) == 16
    taken, last_ns = struct.unpack("<QQ", body) if ok else (0, 0)
    report("push_planned", args.objects)
    report("push_pushed", pushed)
    report("push_objects", taken)
    report("push_seconds", (last_ns - start_ns) / 1e9 if taken > 0 else 0.0)
    if not ok:
        raise BenchFailure("no report of the push series")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--result-fd", type=int, required=True)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--peer-port", type=int, required=True)
    parser.add_argument("--size", type=int, required=True)
    parser.add_argument("--round-trips", type=int, required=True)
    parser.add_argument("--objects", type=int, required=True)
    parser.add_argument("--cap", type=float, required=True)
    args = parser.parse_args()

    def report(name, value):
        os.write(args.result_fd, f"{name} {float(value):f}\n".encode())

    prober = None
    try:
        prober = Prober(args.port, args.peer_port)
        measure_round_trips(prober, args, report)
        if args.objects > 0:
            measure_push(prober, args, report)
    except BenchFailure as failure:
        print(f"pyorvoiot_bench: {failure}", file=sys.stderr, flush=True)
        return 1
    finally:
        if prober is not None:
            prober.node.doEnd()
    return 0


if __name__ == "__main__":
    sys.exit(main())
