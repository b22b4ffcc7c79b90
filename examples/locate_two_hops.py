"""Locating a node two hops away, then sending it data.

    python3 locate_two_hops.py

Three nodes run on loopback in a line A - B - C, each in a process of its own, and each maps
only its neighbours: A does not know C at all. A locates C: the request goes through B to C,
C's answer comes back the same way and A learns its route to C (through B) with the path's
figures. A then pushes a data object to C, which B forwards.

The script starts the three nodes (it runs itself once per node) and relays what they
print. It exits with status 0 when C received A's object, 1 otherwise.

    python3 locate_two_hops.py node NAME NUMBER PORT NEIGHBOUR_NUMBER:PORT... [--locate NUMBER]

runs one node: its DIN has NUMBER as user part, it listens on 127.0.0.1:PORT and maps its
neighbours; with --locate it searches for that node and sends it a greeting. It runs until
it is sent SIGTERM.
"""
import os
import signal
import subprocess
import sys
import threading
from typing import Callable, List, Optional, Sequence, Tuple

import pyorvoiot as orvo
from example_node import ExampleFailure, ExampleNode, run_node
from example_runner import free_port, start, verdict, wait_all

NETWORK = 1
TYPESET = 5
GREETING = b"hello from A, two hops away"
LIMIT_SECONDS = 40


def din(number: int) -> int:
    return number << 48


# ---- one node ----

class LocatingNode(ExampleNode):
    def __init__(self, name: str, number: int, port: int, neighbours: Sequence[Tuple[int, int]]) -> None:
        super().__init__(f"node {name}")
        w = self.wrapper
        self.check(w.setupNode(NETWORK, number, orvo._LINK_INET4, f"127.0.0.1:{port}"), "setup")
        # A node answers and passes on locate requests only when it trusts routed requests.
        w.setAcceptRequestsLevel(orvo.trust_mapped_and_routed_and_same_network)
        # Data waits for the clock exchange with its destination; retry it meanwhile.
        self.check(w.setDDOPolicy(orvo.ddo_policy_retry_on_failure), "retry policy")
        for neighbour, neighbour_port in neighbours:
            self.check(w.map(din(neighbour), orvo._LINK_INET4, f"127.0.0.1:{neighbour_port}"), "map")
        self.check(w.doPerform(orvo.PERFORM_CORE_THREAD), "start")

    def locate_and_greet(self, number: int) -> None:
        w = self.wrapper
        target = din(number)
        code = w.locate(target)  # waits up to about a second, over at most 10 hops
        self.say(f"locate {target:#x}: {code.name}")
        self.check(code, "locate")
        path = w.getLocateResult()
        if path is None:
            raise ExampleFailure("no path figures for the node found")
        self.say(f"route to {path['din']:#x} through {path['via']:#x}: slowest hop {path['path_delay']} ms, "
                 f"{path['path_rate']} bytes/s, link mask {path['link_mask']:#x}")
        greeting = orvo.DDO(TYPESET)
        greeting.setPayload(GREETING)
        self.check(w.push(target, greeting), "push")
        self.say(f"pushed {len(GREETING)} bytes to {target:#x}")

    # ---- events (on an engine thread) ----

    def ddoReceived(self, size: int, typeset: int, origin: int) -> None:
        code, kind, payload = self.wrapper.pullPayload(origin)
        if code == orvo.ERROR_NONE and payload is not None:
            self.say(f"received typeset {kind} from {origin:#x}: {payload.decode()!r}")

    def atsSyncCompleted(self, din: int) -> None:
        self.say(f"clock synchronised with {din:#x}")


def node_main(args: List[str]) -> int:
    name, number, port = args[0], int(args[1]), int(args[2])
    rest = args[3:]
    target: Optional[int] = None
    if "--locate" in rest:
        at = rest.index("--locate")
        target = int(rest[at + 1])
        rest = rest[:at] + rest[at + 2:]
    neighbours = [(int(item.split(":")[0]), int(item.split(":")[1])) for item in rest]
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())

    def act(node: LocatingNode) -> None:
        node.say("listening")
        if target is not None:
            node.locate_and_greet(target)
        stop.wait(LIMIT_SECONDS)

    return run_node(f"node {name}", lambda: LocatingNode(name, number, port, neighbours), act)


# ---- the demo: three node processes ----

def start_node(name: str, number: int, port: int, neighbours: Sequence[Tuple[int, int]], extra: Sequence[str] = (),
               on_line: Optional[Callable[[str], None]] = None) -> Tuple["subprocess.Popen[str]", threading.Event]:
    command = [sys.executable, "-u", os.path.abspath(__file__), "node", name, str(number), str(port),
               *[f"{n}:{p}" for n, p in neighbours], *extra]
    return start(name, command, f"node {name}: listening", on_line)


def main() -> int:
    ports = {name: free_port() for name in "ABC"}
    print("Three nodes in a line A - B - C on loopback; A knows only B, C knows only B", flush=True)
    received = threading.Event()

    def watch_c(line: str) -> None:
        if line.startswith("node C: received typeset"):
            received.set()

    c_process, c_listening = start_node("C", 3, ports["C"], [(2, ports["B"])], on_line=watch_c)
    b_process, b_listening = start_node("B", 2, ports["B"], [(1, ports["A"]), (3, ports["C"])])
    nodes = [("B", b_process), ("C", c_process)]
    if b_listening.wait(LIMIT_SECONDS) and c_listening.wait(LIMIT_SECONDS):
        nodes.append(("A", start_node("A", 1, ports["A"], [(2, ports["B"])], ["--locate", "3"])[0]))
        received.wait(LIMIT_SECONDS)
    for _, process in nodes:
        process.terminate()
    failed = wait_all(nodes, LIMIT_SECONDS)
    if not received.is_set():
        failed.append("C (no object from A)")
    return verdict(failed, "did not finish", "Demo finished: A found C two hops away and C received A's object")


if __name__ == "__main__":
    sys.exit(node_main(sys.argv[2:]) if sys.argv[1:2] == ["node"] else main())
