"""One node of the two-node demo, driven by the library's own engine threads.

    python3 demo_node.py SETUP_FILE NAME ROLE PEER_DIN PEER_ADDRESS

The node is set up from a JSON file (identity and drivers), maps its peer and exchanges one
data object each way with it: the "initiator" sends a greeting and waits for the answer, the
"responder" waits for the greeting and answers it. Events are printed as they arrive. A node
whose object does not arrive in time says so and exits with status 1.
"""
import sys
import threading
import time
from typing import Callable, List

import pyorvoiot as orvo
from example_node import ExampleFailure, ExampleNode, run_node

GREETING, ANSWER = 1, 2
# The engine's work while the script waits: a short sleep, or one engine step.
Pump = Callable[[], None]
WAIT_SECONDS = 15


class DemoNode(ExampleNode):
    """The node and its event handler in one object."""

    def __init__(self, setup_file: str, name: str, peer_din: int, peer_address: str) -> None:
        super().__init__(f"node {name}")
        self.name = name
        self.peer = peer_din
        self.arrivals: List[int] = []
        self.lock = threading.Lock()
        self.say(self.wrapper.getInfos().splitlines()[0])
        self.check(self.wrapper.setupNode(setup_file), f"set up from {setup_file}")
        self.check(self.wrapper.map(peer_din, orvo._LINK_INET4, peer_address), f"map node {peer_din}")
        # Data to a node whose clock is not yet synchronised is refused once and retried.
        self.check(self.wrapper.setDDOPolicy(orvo.ddo_policy_retry_on_failure), "retry policy")
        self.check(self.wrapper.setOptions(orvo.option_set_max_ddo_retry, 15), "retry count")

    # ---- events (on an engine thread, or inside doPerform when stepping) ----

    def ddoReceived(self, size: int, typeset: int, origin: int) -> None:
        self.say(f"event ddoReceived: {size} bytes of typeset {typeset} from {origin:#x}")
        with self.lock:
            self.arrivals.append(origin)

    def dinAccepted(self, din: int) -> None:
        self.say(f"event dinAccepted: node {din:#x} connected")

    def atsSyncCompleted(self, din: int) -> None:
        self.say(f"event atsSyncCompleted: clock synchronised with {din:#x}")

    def nodeStateReceived(self, din: int) -> None:
        self.say(f"event nodeStateReceived from {din:#x}")

    # ---- the exchange; pump() lets the engine work while the script waits ----

    def wait_for(self, condition: Callable[[], object], what: str, pump: Pump) -> None:
        deadline = time.monotonic() + WAIT_SECONDS
        while not condition():
            if time.monotonic() > deadline:
                raise ExampleFailure(f"no {what} within {WAIT_SECONDS} s")
            pump()

    def send(self, typeset: int, text: str) -> None:
        data = orvo.DDO(typeset)
        data.setPayload(text.encode())
        self.check(self.wrapper.push(self.peer, data), "push")
        self.say(f"pushed typeset {typeset} to node {self.peer}: {text!r}")

    def receive(self, pump: Pump) -> int:
        self.wait_for(lambda: self.arrivals, f"object from node {self.peer}", pump)
        with self.lock:
            origin = self.arrivals.pop(0)
        code, typeset, payload = self.wrapper.pullPayload(origin)
        self.check(code, "pull")
        assert typeset is not None and payload is not None
        self.say(f"received typeset {typeset} from {origin:#x}: {payload.decode()!r}")
        return typeset

    def drain(self, pump: Pump) -> None:
        """Waits until every pushed object has left, so ending the node loses none."""
        def queued() -> int:
            return self.wrapper.getSystemStatistics(orvo._cor_tx_buffer_count)

        self.wait_for(lambda: queued() == 0, "empty send queue", pump)

    def exchange(self, role: str, pump: Pump) -> None:
        if role == "initiator":
            self.send(GREETING, f"hello from node {self.name}")
            if self.receive(pump) != ANSWER:
                raise ExampleFailure("expected an answer")
        else:
            if self.receive(pump) != GREETING:
                raise ExampleFailure("expected a greeting")
            self.send(ANSWER, f"node {self.name} says hello back")
        self.drain(pump)
        sent = self.wrapper.getSystemStatistics(orvo._cor_dme_sended)
        received = self.wrapper.getSystemStatistics(orvo._cor_dme_received)
        self.say(f"done: {sent} messages sent, {received} received; status {self.wrapper.getStatus()}")


def main(argv: List[str], drive: Callable[[DemoNode], Pump]) -> int:
    """Runs one node; drive(node) starts its engine and returns the pump to wait with."""
    setup_file, name, role, peer_din, peer_address = argv[1:6]

    def act(node: DemoNode) -> None:
        pump = drive(node)
        node.say("listening")
        node.exchange(role, pump)

    return run_node(f"node {name}", lambda: DemoNode(setup_file, name, int(peer_din, 0), peer_address), act)


def with_threads(node: DemoNode) -> Pump:
    node.check(node.wrapper.doPerform(orvo.PERFORM_CORE_THREAD), "start the engine threads")
    return lambda: time.sleep(0.01)


if __name__ == "__main__":
    sys.exit(main(sys.argv, with_threads))
