"""Locating a node two hops away, then sending it data.

    python3 locate_two_hops.py

Three nodes run on loopback in a line A - B - C, each in a process of its own, and each maps
only its neighbours: A does not know C at all. A locates C: the request goes through B to C,
C's answer comes back the same way and A learns its route to C (through B) with the path's
figures. A then pushes a data object to C, which B forwards.

The script starts the three nodes (it runs itself once per node) and relays what they
print. It exits with status 0 when C received A's object, 1 otherwise.

    python3 locate_two_hops.py node NAME NUMBER PORT NEIGHBOUR_NUMBER:PORT... [--locate NUMBER]

runs one node: its DIN is NUMBER as user part, it listens on 127.0.0.1:PORT and maps its
neighbours; with --locate it searches for that node and sends it a greeting. It ends when
its standard input closes.
"""
import os
import socket
import subprocess
import sys
import threading
import time

import pyorvoiot as orvo
from quiet_events import QuietEvents

NETWORK = 1
TYPESET = 5
GREETING = b"hello from A, two hops away"
LIMIT_SECONDS = 40

_output = threading.Lock()


def show(line):
    """Writes one whole line; engine threads and the script print at the same time."""
    with _output:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


def din(number):
    return number << 48


# ---- one node ----

class Node(QuietEvents):
    def __init__(self, name, number, port, neighbours):
        super().__init__()
        self.name = name
        self.wrapper = orvo.OrvoWrapper(None, self)
        w = self.wrapper
        self.check(w.setupNode(NETWORK, number, orvo._LINK_INET4, f"127.0.0.1:{port}"), "setup")
        # A node answers and passes on locate requests only when it trusts routed requests.
        w.setAcceptRequestsLevel(orvo.trust_mapped_and_routed_and_same_network)
        # Data waits for the clock exchange with its destination; retry it meanwhile.
        self.check(w.setDDOPolicy(orvo.ddo_policy_retry_on_failure), "retry policy")
        for neighbour, neighbour_port in neighbours:
            self.check(w.map(din(neighbour), orvo._LINK_INET4, f"127.0.0.1:{neighbour_port}"), "map")
        self.check(w.doPerform(orvo.PERFORM_CORE_THREAD), "start")

    def say(self, text):
        show(f"node {self.name}: {text}")

    def check(self, code, what):
        if code != orvo.ERROR_NONE:
            raise SystemExit(f"node {self.name}: {what} failed: {self.wrapper.errorToString(code)}")

    def locate_and_greet(self, number):
        w = self.wrapper
        target = din(number)
        code = w.locate(target)  # waits up to about a second, over at most 10 hops
        self.say(f"locate {target:#x}: {code.name}")
        self.check(code, "locate")
        path = w.getLocateResult()
        self.say(f"route to {path['din']:#x} through {path['via']:#x}: slowest hop {path['path_delay']} ms, "
                 f"{path['path_rate']} bytes/s, link mask {path['link_mask']:#x}")
        greeting = orvo.DDO(TYPESET)
        greeting.setPayload(GREETING)
        self.check(w.push(target, greeting), "push")
        self.say(f"pushed {len(GREETING)} bytes to {target:#x}")

    # ---- events (on an engine thread) ----

    def ddoReceived(self, size, typeset, origin):
        code, kind, payload = self.wrapper.pullPayload(origin)
        if code == orvo.ERROR_NONE:
            self.say(f"received typeset {kind} from {origin:#x}: {payload.decode()!r}")

    def atsSyncCompleted(self, peer):
        self.say(f"clock synchronised with {peer:#x}")


def run_node(args):
    name, number, port = args[0], int(args[1]), int(args[2])
    rest = args[3:]
    target = None
    if "--locate" in rest:
        at = rest.index("--locate")
        target = int(rest[at + 1])
        rest = rest[:at] + rest[at + 2:]
    neighbours = [tuple(int(part) for part in item.split(":")) for item in rest]
    node = Node(name, number, port, neighbours)
    node.say("listening")
    if target is not None:
        node.locate_and_greet(target)
    sys.stdin.read()  # the demo closes it when it is done
    node.wrapper.doEnd()
    return 0


# ---- the demo: three node processes ----

def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start(name, number, port, neighbours, events, extra=()):
    command = [sys.executable, "-u", os.path.abspath(__file__), "node", name, str(number), str(port),
               *[f"{n}:{p}" for n, p in neighbours], *extra]
    process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                               text=True)

    def relay():
        for line in process.stdout:
            show(f"[{name}] {line.rstrip()}")
            for marker, event in events.items():
                if line.startswith(f"node {name}: {marker}"):
                    event.set()

    threading.Thread(target=relay, daemon=True).start()
    return process


def main():
    ports = {name: free_port() for name in "ABC"}
    print("Three nodes in a line A - B - C on loopback; A knows only B, C knows only B", flush=True)
    listening = {name: threading.Event() for name in "ABC"}
    received = threading.Event()
    nodes = {
        "B": start("B", 2, ports["B"], [(1, ports["A"]), (3, ports["C"])], {"listening": listening["B"]}),
        "C": start("C", 3, ports["C"], [(2, ports["B"])],
                   {"listening": listening["C"], "received typeset": received}),
    }
    deadline = time.monotonic() + LIMIT_SECONDS
    if listening["B"].wait(LIMIT_SECONDS) and listening["C"].wait(max(deadline - time.monotonic(), 0)):
        nodes["A"] = start("A", 1, ports["A"], [(2, ports["B"])], {"listening": listening["A"]}, ["--locate", "3"])
    ok = "A" in nodes and received.wait(max(deadline - time.monotonic(), 0))
    for process in nodes.values():
        process.stdin.close()
    for name, process in nodes.items():
        try:
            process.wait(timeout=max(deadline - time.monotonic(), 5))
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
            ok = False
    if not ok:
        print("Demo failed: node C did not receive A's object", file=sys.stderr)
        return 1
    print("Demo finished: A found C two hops away and C received A's object", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(run_node(sys.argv[2:]) if sys.argv[1:2] == ["node"] else main())
