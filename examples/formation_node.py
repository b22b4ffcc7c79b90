"""One node of a network formed by joining, driven by the library's engine threads.

    python3 formation_node.py master ADDRESS NUMBER [MEMBERS]
    python3 formation_node.py join ADDRESS NUMBER

ADDRESS is the node's IPv4 address and port on the local subnet (for example
192.168.1.20:4242); NUMBER is the node's number (the user part of its DIN).

The master has network number NUMBER. It listens for join requests and assigns its network
to every node that asks; it answers each member's greeting and ends once MEMBERS members
(default 1) have greeted it.

A joining node has no network of its own. It broadcasts a join request, takes the network
and a DIN the master assigns it, greets the master and waits for the answer, then leaves the
network again. A join request that gets no answer within 10 s (the master was busy with
another node for that long) is sent again.

Events are printed as they arrive. A node that does not finish within 30 s says so and exits
with status 1.
"""
import sys
import threading
import time
from typing import List, Optional, Tuple

import pyorvoiot as orvo
from example_node import ExampleFailure, ExampleNode, run_node

GREETING, ANSWER = 1, 2
LIMIT_SECONDS = 30
JOIN_RETRY_SECONDS = 10


class FormationNode(ExampleNode):
    """The node and its event handler in one object."""

    def __init__(self, role: str, address: str, number: int) -> None:
        super().__init__(f"{role} {number}")
        self.number = number
        self.lock = threading.Lock()
        self.connected = threading.Event()
        self.master: Optional[int] = None  # on a joining node: the DIN of the node that assigned the network
        self.last_accepted: Optional[int] = None
        self.network: Optional[Tuple[int, int]] = None  # (SID, DIN) as the last nodeConnectedToNetwork gave them
        self.greetings: List[int] = []
        self.answered = threading.Event()
        sid = number if role == "master" else 0
        self.check(self.wrapper.setupNode(sid, number, orvo._LINK_INET4, address), f"set up at {address}")
        # Data to a node whose clock is not yet synchronised is refused once and retried.
        self.check(self.wrapper.setDDOPolicy(orvo.ddo_policy_retry_on_failure), "retry policy")
        if role == "master":
            # A master hears join requests as well as sending discovery beacons.
            self.wrapper.setDiscoveryState(orvo.discovery_full)
        self.check(self.wrapper.doPerform(orvo.PERFORM_CORE_THREAD), "start the engine threads")

    # ---- events (on an engine thread) ----

    def dinAccepted(self, din: int) -> None:
        self.say(f"event dinAccepted: {din:#x}")
        self.last_accepted = din

    def nodeConnectedToNetwork(self, sid: int, din: int) -> None:
        # A node learns its network's SID and its DIN in it from this event; on the joining
        # node the master was accepted just before it.
        self.say(f"event nodeConnectedToNetwork: SID {sid:#018x}, DIN {din:#018x}")
        self.network = (sid, din)
        self.master = self.last_accepted
        self.connected.set()

    def ddoReceived(self, size: int, typeset: int, origin: int) -> None:
        code, kind, payload = self.wrapper.pullPayload(origin)
        if payload is None:
            return  # taken already
        self.say(f"received typeset {kind} from {origin:#x}: {payload.decode()!r}")
        with self.lock:
            if kind == GREETING:
                self.greetings.append(origin)
            elif kind == ANSWER:
                self.answered.set()

    def atsSyncCompleted(self, din: int) -> None:
        self.say(f"event atsSyncCompleted: clock synchronised with {din:#x}")

    # ---- the two roles ----

    def push(self, din: int, typeset: int, text: str) -> None:
        data = orvo.DDO(typeset)
        data.setPayload(text.encode())
        self.check(self.wrapper.push(din, data), f"push to {din:#x}")

    def serve(self, members: int, deadline: float) -> None:
        self.say(f"master of network {self.number}, waiting for {members} member(s)")
        greeted = 0
        while greeted < members:
            if time.monotonic() > deadline:
                raise ExampleFailure(f"only {greeted} of {members} member(s) greeted within {LIMIT_SECONDS} s")
            with self.lock:
                pending, self.greetings = self.greetings, []
            for member in pending:
                self.push(member, ANSWER, f"welcome, {member:#x}")
                greeted += 1
            time.sleep(0.01)
        self.drain(deadline)

    def join(self, deadline: float) -> None:
        self.say(f"node {self.number} asking to join a network")
        while not self.connected.is_set():
            self.check(self.wrapper.join(), "join")
            self.connected.wait(min(JOIN_RETRY_SECONDS, max(deadline - time.monotonic(), 0)))
            if time.monotonic() > deadline:
                raise ExampleFailure(f"no network joined within {LIMIT_SECONDS} s")
        assert self.network is not None and self.master is not None  # set together with connected
        sid, din = self.network
        self.say(f"member of network {sid:#018x} as {din:#018x}, master {self.master:#x}")
        self.push(self.master, GREETING, f"hello from {self.label}")
        if not self.answered.wait(max(deadline - time.monotonic(), 0)):
            raise ExampleFailure("the master did not answer")
        self.check(self.wrapper.unbindNetwork(), "leave the network")
        self.say(f"left the network: node {self.number} again")

    def drain(self, deadline: float) -> None:
        """Waits until every pushed object has left, so ending the node loses none."""
        while self.wrapper.getSystemStatistics(orvo._cor_tx_buffer_count) != 0:
            if time.monotonic() > deadline:
                raise ExampleFailure("objects still queued")
            time.sleep(0.01)


def main(argv: List[str]) -> int:
    if len(argv) < 4 or argv[1] not in ("master", "join"):
        print(__doc__, file=sys.stderr)
        return 2
    role, address, number = argv[1], argv[2], int(argv[3], 0)
    deadline = time.monotonic() + LIMIT_SECONDS

    def act(node: FormationNode) -> None:
        if role == "master":
            node.serve(int(argv[4]) if len(argv) > 4 else 1, deadline)
        else:
            node.join(deadline)
        node.say("done")

    return run_node(f"{role} {number}", lambda: FormationNode(role, address, number), act)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
