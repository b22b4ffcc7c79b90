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

import pyorvoiot as orvo

GREETING, ANSWER = 1, 2
WAIT_SECONDS = 15


class DemoFailure(Exception):
    pass


class DemoNode(orvo.IOrvoApiEvent):
    """The node and its event handler in one object."""

    def __init__(self, setup_file, name, peer_din, peer_address):
        super().__init__()
        self.name = name
        self.peer = peer_din
        self.arrivals = []
        self.lock = threading.Lock()
        self.output_lock = threading.Lock()
        self.wrapper = orvo.OrvoWrapper(None, self)
        self.say(self.wrapper.getInfos().splitlines()[0])
        self.check(self.wrapper.setupNode(setup_file), f"set up from {setup_file}")
        self.check(self.wrapper.map(peer_din, orvo._LINK_INET4, peer_address), f"map node {peer_din}")
        # Data to a node whose clock is not yet synchronised is refused once and retried.
        self.check(self.wrapper.setDDOPolicy(orvo.ddo_policy_retry_on_failure), "retry policy")
        self.check(self.wrapper.setOptions(orvo.option_set_max_ddo_retry, 15), "retry count")

    def say(self, text):
        # One write per line under a lock: events print from engine threads while the script
        # prints from its own, and print() writes the text and its newline separately.
        with self.output_lock:
            sys.stdout.write(f"node {self.name}: {text}\n")
            sys.stdout.flush()

    def check(self, code, what):
        if code != orvo.ERROR_NONE:
            raise DemoFailure(f"{what} failed: {self.wrapper.errorToString(code)}")

    # ---- events (on an engine thread, or inside doPerform when stepping) ----

    def ddoReceived(self, size, typeset, origin):
        self.say(f"event ddoReceived: {size} bytes of typeset {typeset} from {origin:#x}")
        with self.lock:
            self.arrivals.append(origin)

    def dinAccepted(self, din):
        self.say(f"event dinAccepted: node {din:#x} connected")

    def atsSyncCompleted(self, din):
        self.say(f"event atsSyncCompleted: clock synchronised with {din:#x}")

    def nodeStateReceived(self, din):
        self.say(f"event nodeStateReceived from {din:#x}")

    def frisbeeReceived(self, din):
        pass

    def frisbeeDperfCompleted(self, din, first, second):
        pass

    def networkDiscovered(self, din, sid, link):
        pass

    def nodeConnectedToNetwork(self, sid, din):
        pass

    def streamInfoReceived(self, din, kind, value):
        pass

    # ---- the exchange; pump() lets the engine work while the script waits ----

    def wait_for(self, condition, what, pump):
        deadline = time.monotonic() + WAIT_SECONDS
        while not condition():
            if time.monotonic() > deadline:
                raise DemoFailure(f"no {what} within {WAIT_SECONDS} s")
            pump()

    def send(self, typeset, text):
        data = orvo.DDO(typeset)
        data.setPayload(text.encode())
        self.check(self.wrapper.push(self.peer, data), "push")
        self.say(f"pushed typeset {typeset} to node {self.peer}: {text!r}")

    def receive(self, pump):
        self.wait_for(lambda: self.arrivals, f"object from node {self.peer}", pump)
        with self.lock:
            origin = self.arrivals.pop(0)
        code, typeset, payload = self.wrapper.pullPayload(origin)
        self.check(code, "pull")
        self.say(f"received typeset {typeset} from {origin:#x}: {payload.decode()!r}")
        return typeset

    def drain(self, pump):
        """Waits until every pushed object has left, so ending the node loses none."""
        queued = lambda: self.wrapper.getSystemStatistics(orvo._cor_tx_buffer_count)
        self.wait_for(lambda: queued() == 0, "empty send queue", pump)

    def exchange(self, role, pump):
        if role == "initiator":
            self.send(GREETING, f"hello from node {self.name}")
            if self.receive(pump) != ANSWER:
                raise DemoFailure("expected an answer")
        else:
            if self.receive(pump) != GREETING:
                raise DemoFailure("expected a greeting")
            self.send(ANSWER, f"node {self.name} says hello back")
        self.drain(pump)
        sent = self.wrapper.getSystemStatistics(orvo._cor_dme_sended)
        received = self.wrapper.getSystemStatistics(orvo._cor_dme_received)
        self.say(f"done: {sent} messages sent, {received} received; status {self.wrapper.getStatus()}")


def main(argv, drive):
    """Runs one node; drive(node) starts its engine and returns the pump to wait with."""
    setup_file, name, role, peer_din, peer_address = argv[1:6]
    node = None
    try:
        node = DemoNode(setup_file, name, int(peer_din, 0), peer_address)
        pump = drive(node)
        node.say("listening")
        node.exchange(role, pump)
    except DemoFailure as failure:
        # The node stops first, so its own diagnostics (failed connects) come before the verdict.
        if node is not None:
            node.wrapper.doEnd()
        print(f"node {name}: {failure}", file=sys.stderr, flush=True)
        return 1
    node.wrapper.doEnd()
    return 0


def with_threads(node):
    node.check(node.wrapper.doPerform(orvo.PERFORM_CORE_THREAD), "start the engine threads")
    return lambda: time.sleep(0.01)


if __name__ == "__main__":
    sys.exit(main(sys.argv, with_threads))
