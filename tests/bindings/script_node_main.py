"""One node in a process of its own, driven by a test over its standard input.

Each request line is JSON: {"id": n, "exec": code} runs statements, {"id": n, "eval": expr}
answers {"id": n, "value": ...} or {"id": n, "error": "Type: message"}. Events of the node
come as {"event": name, "args": [...], "thread": "script" | "engine"}. The names visible to
the code are `orvo` (the module), `w` (the wrapper), `handler`, `ddo(typeset, data)` and
`plain(value)`. With --read-streams the handler reads every stream chunk inside its
streamInfoReceived event into `handler.stream_data`. While `node.stepping` is true the loop runs one engine step whenever no
request is waiting, the way a script without engine threads drives its node.
"""
import json
import os
import select
import sys
import threading

import pyorvoiot as orvo

_out = threading.Lock()


def emit(message):
    with _out:
        sys.stdout.write(json.dumps(message) + "\n")
        sys.stdout.flush()


def plain(value):
    """A JSON-friendly form that keeps enumeration members and record types recognisable."""
    if hasattr(type(value), "__members__"):
        return f"{type(value).__name__}.{value.name}"
    if isinstance(value, (tuple, list)):
        return [plain(v) for v in value]
    if isinstance(value, bytes):
        return {"bytes": value.hex()}
    if isinstance(value, orvo.DDO):
        return {"ddo": [value.getTypeset(), value.getOrigin(), value.payload_bytes().hex()]}
    if isinstance(value, (orvo.node_info_t, orvo.node_network_info_t)):
        return {"record": repr(value)}
    return value


def ddo(typeset, data):
    d = orvo.DDO(typeset)
    d.setPayload(data)
    return d


class Handler(orvo.IOrvoApiEvent):
    """Reports every event; with pull_inside it also pulls each arrival from inside the event,
    calling back into the wrapper while the engine waits on it."""

    def __init__(self, pull_inside, read_streams):
        super().__init__()
        self.pull_inside = pull_inside
        self.read_streams = read_streams
        self.stream_data = bytearray()
        self.wrapper = None

    def _report(self, name, *args):
        thread = "script" if threading.current_thread() is threading.main_thread() else "engine"
        emit({"event": name, "args": [plain(a) for a in args], "thread": thread})

    def ddoReceived(self, size, typeset, origin):
        if self.pull_inside:
            self._report("ddoReceived", size, typeset, origin, self.wrapper.pullPayload(origin))
        else:
            self._report("ddoReceived", size, typeset, origin)

    def dinAccepted(self, din):
        self._report("dinAccepted", din)

    def frisbeeReceived(self, din):
        self._report("frisbeeReceived", din)

    def nodeStateReceived(self, din):
        self._report("nodeStateReceived", din)

    def atsSyncCompleted(self, din):
        self._report("atsSyncCompleted", din)

    def frisbeeDperfCompleted(self, din, first, second):
        self._report("frisbeeDperfCompleted", din, first, second)

    def networkDiscovered(self, din, sid, link):
        self._report("networkDiscovered", din, sid, link)

    def nodeConnectedToNetwork(self, sid, din):
        self._report("nodeConnectedToNetwork", sid, din)

    def streamInfoReceived(self, din, kind, value):
        if self.read_streams and kind == orvo.STREAM_DATA:
            # Everything that waits is read inside the event, one chunk at a time.
            while self.wrapper.received(din) > 0:
                self.stream_data += self.wrapper.receive(din)
        self._report("streamInfoReceived", din, kind, value)


class Node:
    def __init__(self, pull_inside, read_streams):
        self.handler = Handler(pull_inside, read_streams)
        self.wrapper = orvo.OrvoWrapper(None, self.handler)
        self.handler.wrapper = self.wrapper
        self.stepping = False
        self.names = {"orvo": orvo, "w": self.wrapper, "handler": self.handler, "node": self,
                      "ddo": ddo, "plain": plain}

    def answer(self, request):
        reply = {"id": request["id"]}
        try:
            if "exec" in request:
                exec(request["exec"], self.names)
                reply["value"] = None
            else:
                reply["value"] = plain(eval(request["eval"], self.names))
        except Exception as e:  # reported to the test, which decides
            reply["error"] = f"{type(e).__name__}: {e}"
        emit(reply)

    def run(self):
        pending = b""
        stdin = sys.stdin.fileno()
        while True:
            ready, _, _ = select.select([stdin], [], [], 0.001 if self.stepping else 1.0)
            if ready:
                chunk = os.read(stdin, 65536)
                if not chunk:
                    return
                pending += chunk
                *lines, pending = pending.split(b"\n")
                for line in lines:
                    if line.strip() == b"quit":
                        return
                    if line.strip():
                        self.answer(json.loads(line))
            elif self.stepping:
                self.wrapper.doPerform(orvo.PERFORM_CORE_NO_THREAD)


if __name__ == "__main__":
    node = Node(pull_inside="--pull-inside" in sys.argv, read_streams="--read-streams" in sys.argv)
    emit({"ready": True})
    node.run()
    # The wrapper is left for the interpreter's exit to stop, as a script that just ends does.
    emit({"bye": True})
